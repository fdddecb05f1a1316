// The domain set-up inside a whole kernel call: each rotation's set-up resets the
// trajectory counter, and the sphere mode of the worked one-atom example launches exactly
// N_total trajectories per rotation.
#include <gtest/gtest.h>

#include <ostream>

#include "arrays/emx.h"
#include "quintarel/quintarel.h"

namespace {

struct CallCase {
  double N_total;
  double n_rotations;
  double out7;
};
void PrintTo(const CallCase& c, std::ostream* os) {
  *os << "N_total " << c.N_total << ", " << c.n_rotations << " rotations";
}

class DomainThroughDriver : public ::testing::TestWithParam<CallCase> {};

TEST_P(DomainThroughDriver, CounterHoldsTheLastRotationsTrajectories) {
  Quintarel_initialize();
  emlrtCTX root = emlrtGetRootTLSGlobal();
  // One atom at the origin, radius 1.7 + probe 1.3 = contact radius 3, charge 2.
  emxArray_real_T* table = nullptr;
  emxInit_real_T(root, &table, 2, 0);
  qt::fill2(table, 1, 5, 0.0);
  qt::at(table, 0, 3) = 1.7;
  qt::at(table, 0, 4) = 2.0;
  emxArray_real_T* out1 = nullptr;
  emxInit_real_T(root, &out1, 2, 0);
  double u_vel = 0.0;
  double out[17];
  for (double& v : out) v = -7.0;
  Quintarel(root, /*boxdomain*/ 40.0, /*deltatenhance*/ 1.0, /*random_C*/ 1.0, /*diffusive*/ 1.0,
            /*multiplier*/ 50.0, &u_vel, /*z*/ 2.0, /*e*/ 1.602176634e-19, /*m_w*/ 3.0e-25,
            /*Kb*/ 1.380649e-23, /*T0*/ 298.15, GetParam().N_total, /*rho_g*/ 1.145021,
            /*Kappa*/ 1e-36, GetParam().n_rotations, /*Force_const*/ 1.72594e-32, /*a*/ 1.0,
            /*m_gas*/ 4.65173e-26, /*v_c*/ 474.703, /*v_c2*/ 559.246, /*v_c_return*/ 474.703, table,
            /*Number_atoms*/ 1.0, /*r_probe*/ 1.3, /*v_c_t*/ 420.694, /*seedn*/ 3.0, /*RezuvoVE*/ 1.0,
            out1, &out[2], &out[3], &out[4], &out[6], &out[7], &out[8], &out[9], &out[10], &out[11],
            &out[12], &out[16]);
  const char* errorId = Quintarel_lastErrorId();
  const int out1Rows = out1->size[0];
  emxFree_real_T(&out1);
  emxFree_real_T(&table);
  Quintarel_terminate();
  ASSERT_EQ(errorId, nullptr) << Quintarel_lastErrorMessage();
  EXPECT_EQ(out1Rows, static_cast<int>(GetParam().n_rotations));
  EXPECT_EQ(out[7], GetParam().out7);
}

INSTANTIATE_TEST_SUITE_P(Counts, DomainThroughDriver,
                         ::testing::Values(CallCase{0.0, 2.0, 0.0}, CallCase{7.0, 1.0, 7.0},
                                           CallCase{7.0, 2.0, 7.0}));

}  // namespace
