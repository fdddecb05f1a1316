/*
 * Makes whole calls through the exported kernel and checks what comes back: result shapes, fixed
 * relations between results, repeatability, console text, progress and interruption. The tests
 * adjust a KernelParams record and hand it to callKernel, which opens and closes the library
 * around one call and copies the results out. The copies stay usable after the kernel's own array
 * is freed, so two calls can be compared bit for bit. The progress callback and the OpenMP thread
 * count outlast a call, so the tests that change them put them back.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <cstring>
#include <string>
#include <ostream>
#include <vector>

#include "numeric/rng.h"
#include "quintarel/quintarel.h"
#include "support.h"

namespace {

using kerneltest::kNaN;

// Slots 0, 1, 13, 14 and 15 receive no result and keep the preset -7.0, so two records can be
// compared over the whole array.
struct CallResult {
  std::vector<int> out1Size;
  std::vector<double> out1;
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
  // A preset that shows afterwards which results were left unwritten.
  for (double& v : r.out) v = -7.0;
  // The kernel takes this argument by pointer, so it gets a local and the caller's record stays as
  // it was.
  double u_vel = p.U_vel;
  Quintarel(root, p.boxdomain, p.deltatenhance, p.random_C, p.diffusive, p.multiplier, &u_vel, p.z, p.e,
            p.m_w, p.Kb, p.T0, p.N_total, p.rho_g, p.Kappa, p.n_rotations, p.Force_const, p.a, p.m_gas,
            p.v_c, p.v_c2, p.v_c_return, p.DATA_atoms, p.Number_atoms, p.r_probe, p.v_c_t, p.seedn,
            p.RezuvoVE, out1, &r.out[2], &r.out[3], &r.out[4], &r.out[6], &r.out[7], &r.out[8], &r.out[9],
            &r.out[10], &r.out[11], &r.out[12], &r.out[16]);
  r.errorId = Quintarel_lastErrorId();
  r.out[5] = u_vel;
  r.out1Size = {out1->size[0], out1->size[1]};
  // The elements lie column by column: (row, c) is at row + rows * c. They must be copied before
  // the array is freed below.
  r.out1.assign(out1->data, out1->data + out1->size[0] * out1->size[1]);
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
  // NaN has to come back as NaN, so a number put in its place would show.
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
    // NaN compares unequal even to itself, so an expected NaN needs its own check.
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

// ---- whole calculations ------------------------------------------------------------

// A small ion of three charged atoms, a few hundred trajectories per rotation.
class WholeCall : public ::testing::Test {
 protected:
  WholeCall() {
    params = kerneltest::physicalParams(
        context.matrix({{0.0, 0.0, 0.0, 1.7, 0.5}, {1.4, 0.0, 0.0, 1.2, 0.3}, {0.0, 1.4, 0.3, 1.2, 0.2}}));
    params.N_total = 300.0;
    params.n_rotations = 2.0;
  }
  // Declared before params, so it is destroyed after the record that points at its table.
  kerneltest::TestContext context;
  qt::KernelParams params{};
};

// Bit-for-bit equality of every result, NaN included.
void expectSameResults(const CallResult& a, const CallResult& b) {
  EXPECT_EQ(a.out1Size, b.out1Size);
  // The lengths must agree before memcmp reads both arrays. A failure here leaves only this
  // helper, not the test that called it.
  ASSERT_EQ(a.out1.size(), b.out1.size());
  EXPECT_EQ(std::memcmp(a.out1.data(), b.out1.data(), a.out1.size() * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(a.out, b.out, sizeof a.out), 0);
}

TEST_F(WholeCall, MeanModeResultsAreConsistent) {
  params.U_vel = 123.25;
  const CallResult r = callKernel(params);
  ASSERT_EQ(r.errorId, nullptr);
  EXPECT_EQ(r.out1Size, (std::vector<int>{2, 3}));
  EXPECT_EQ(r.out[5], 123.25);
  EXPECT_EQ(r.out[7], 300.0);  // the trajectories of the last rotation
  EXPECT_EQ(r.out[10], r.out[12]);
  EXPECT_EQ(r.out[9], r.out[11]);
  EXPECT_GT(r.out[10], 0.0);
  // out9 and out10 vary inversely: their product follows from the inputs alone. Dividing by the
  // predicted product makes the 1e-12 tolerance a relative one.
  const double w = std::sqrt(params.m_gas / params.m_w + 1.0);
  const double product = (3.0 / 16.0) * std::sqrt(2.0 * 3.141592653589793 * params.m_gas / (params.Kb * params.T0)) *
                         w * params.z * params.e / params.rho_g * 1e24;
  EXPECT_NEAR(r.out[9] * r.out[10] / product, 1.0, 1e-12);
}

TEST_F(WholeCall, SameInputsSameResultsOnAnyThreadCount) {
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  const CallResult one = callKernel(params);
  omp_set_num_threads(4);
  const CallResult four = callKernel(params);
  // Restored before the first assertion, which could leave the test early.
  omp_set_num_threads(threads);
  ASSERT_EQ(one.errorId, nullptr);
  expectSameResults(one, four);
}

TEST_F(WholeCall, FractionalRotationCountIsTruncated) {
  const CallResult two = callKernel(params);
  // 2.7 must run as 2, the count the fixture sets and the reference call used.
  params.n_rotations = 2.7;
  expectSameResults(callKernel(params), two);
}

TEST_F(WholeCall, AxisOrientationsGiveThreeRowsInTableAxisOrder) {
  params.RezuvoVE = 0.0;
  params.n_rotations = 3.0;
  const CallResult r = callKernel(params);
  ASSERT_EQ(r.errorId, nullptr);
  EXPECT_EQ(r.out1Size, (std::vector<int>{3, 3}));
  // Rotation r drifts the gas along the table's axis r: after the reordering its own
  // column dominates its row.
  for (int row = 0; row < 3; ++row) {
    for (int c = 0; c < 3; ++c) {
      if (c != row) {
        // out1 is 3 x 3 by columns: for row 1 the diagonal is element 4, compared with elements 1
        // and 7. No magnitude is taken of the diagonal, so it must also be positive.
        EXPECT_GT(r.out1[row + 3 * row], 4.0 * std::fabs(r.out1[row + 3 * c]));
      }
    }
  }
  EXPECT_TRUE(std::isfinite(r.out[10]) && std::isfinite(r.out[12]));
}

TEST_F(WholeCall, MismatchedChargesPrintOncePerRotation) {
  params.z = 2.0;  // the charges sum to 1
  params.n_rotations = 3.0;
  kerneltest::ConsoleCapture console;
  // The mismatch is only reported: the call still ends without an error id.
  ASSERT_EQ(callKernel(params).errorId, nullptr);
  const std::string line = "Total charge does not agree with sum of partial charges\n";
  EXPECT_EQ(console.text(), line + line + line);
}

struct ProgressLog {
  std::vector<int> done;
  std::vector<int> total;
  int stopAfter = 0;  // 0: never
};

// Called back during the kernel call, with the log passed through user. Rotations are reported
// from 1 up, so a stopAfter of 0 matches none of them.
void recordProgress(int done, int total, void* user) {
  auto* log = static_cast<ProgressLog*>(user);
  log->done.push_back(done);
  log->total.push_back(total);
  if (done == log->stopAfter) Quintarel_requestInterrupt();
}

TEST_F(WholeCall, ProgressIsReportedPerRotationWithoutChangingResults) {
  params.n_rotations = 3.0;
  const CallResult quiet = callKernel(params);
  ProgressLog log;
  Quintarel_setProgress(&recordProgress, &log);
  const CallResult reported = callKernel(params);
  // Cleared while log still exists, since the registered pointer would otherwise outlast it.
  Quintarel_setProgress(nullptr, nullptr);
  expectSameResults(quiet, reported);
  EXPECT_EQ(log.done, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(log.total, (std::vector<int>{3, 3, 3}));
}

TEST_F(WholeCall, InterruptBetweenRotationsStopsTheCall) {
  params.n_rotations = 3.0;
  ProgressLog log;
  log.stopAfter = 1;
  Quintarel_setProgress(&recordProgress, &log);
  const CallResult stopped = callKernel(params);
  Quintarel_setProgress(nullptr, nullptr);
  ASSERT_NE(stopped.errorId, nullptr);
  EXPECT_STREQ(stopped.errorId, "Quintarel:interrupted");
  // The request made at the report of rotation 1 stops the call before rotation 2 is reported.
  EXPECT_EQ(log.done, std::vector<int>{1});
  EXPECT_EQ(stopped.out[10], -7.0);  // no result written after the stop
  // The request was consumed: the next call runs to its end.
  EXPECT_EQ(callKernel(params).errorId, nullptr);
}

}  // namespace
