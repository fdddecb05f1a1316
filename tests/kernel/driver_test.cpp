#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <vector>

#include "quintarel/quintarel.h"
#include "sampling/rng.h"
#include "support.h"

namespace {

using kerneltest::kNaN;

struct CallResult {
  std::vector<int> out1Size;
  double out[17];  // out[k] = outk
  const char* errorId;
};

// One whole call through the exported kernel, as a host-less caller makes it.
CallResult callKernel(const qt::KernelParams& p) {
  Quintarel_initialize();
  emlrtCTX root = emlrtGetRootTLSGlobal();
  emxArray_real_T* out1 = nullptr;
  emxInit_real_T(root, &out1, 2, 0);
  CallResult r{};
  for (double& v : r.out) v = -7.0;
  double u_vel = p.U_vel;
  Quintarel(root, p.boxdomain, p.deltatenhance, p.random_C, p.diffusive, p.multiplier, &u_vel, p.z, p.e,
            p.m_w, p.Kb, p.T0, p.N_total, p.rho_g, p.Kappa, p.n_rotations, p.Force_const, p.a, p.m_gas,
            p.v_c, p.v_c2, p.v_c_return, p.DATA_atoms, p.Number_atoms, p.r_probe, p.v_c_t, p.seedn,
            p.RezuvoVE, out1, &r.out[2], &r.out[3], &r.out[4], &r.out[6], &r.out[7], &r.out[8], &r.out[9],
            &r.out[10], &r.out[11], &r.out[12], &r.out[16]);
  r.errorId = Quintarel_lastErrorId();
  r.out[5] = u_vel;
  r.out1Size = {out1->size[0], out1->size[1]};
  emxFree_real_T(&out1);
  Quintarel_terminate();
  return r;
}

struct NoRotationCase {
  double RezuvoVE;
  double out9, out10, out11, out12;
};

class NoRotationCall : public ::testing::TestWithParam<NoRotationCase> {};

TEST_P(NoRotationCall, GivesEmptyOut1AndTheStatisticsOfNoData) {
  kerneltest::TestContext context;
  qt::KernelParams p = kerneltest::physicalParams(
      context.matrix({{0.0, 0.0, 0.0, 1.7, 1.0}, {1.1, 0.0, 0.0, 1.2, kNaN}}));
  p.n_rotations = 0.0;
  p.RezuvoVE = GetParam().RezuvoVE;
  p.U_vel = kNaN;
  const CallResult r = callKernel(p);
  ASSERT_EQ(r.errorId, nullptr);
  EXPECT_EQ(r.out1Size, (std::vector<int>{0, 3}));
  EXPECT_TRUE(std::isnan(r.out[5]));
  EXPECT_EQ(r.out[7], 0.0);
  EXPECT_EQ(r.out[2], 1.0);
  for (int k : {3, 4, 6, 8, 16}) EXPECT_EQ(r.out[k], 0.0) << "out" << k;
  const NoRotationCase& c = GetParam();
  const double expected[4] = {c.out9, c.out10, c.out11, c.out12};
  for (int k = 0; k < 4; ++k) {
    if (std::isnan(expected[k])) {
      EXPECT_TRUE(std::isnan(r.out[9 + k])) << "out" << 9 + k;
    } else {
      EXPECT_EQ(r.out[9 + k], expected[k]) << "out" << 9 + k;
    }
  }
}

void PrintTo(const NoRotationCase& c, std::ostream* os) { *os << "RezuvoVE " << c.RezuvoVE; }

// Mean mode averages no factor: 0 / 0.
INSTANTIATE_TEST_SUITE_P(Modes, NoRotationCall,
                         ::testing::Values(NoRotationCase{1.0, kNaN, kNaN, kNaN, kNaN},
                                           NoRotationCase{kNaN, kNaN, kNaN, kNaN, kNaN}));

TEST(NoRotationCall, DrawsNothingAfterSeeding) {
  kerneltest::TestContext context;
  qt::KernelParams p = kerneltest::physicalParams(context.matrix({{0.0, 0.0, 0.0, 1.7}}));
  p.n_rotations = 0.0;
  p.seedn = 31.0;
  ASSERT_EQ(callKernel(p).errorId, nullptr);
  qt::RngState reference;
  qt::rng_seed_state(reference, qt::rng_seed_word(31.0));
  EXPECT_EQ(qt::rng_uniform(), qt::rng_uniform_state(reference));
}

}  // namespace
