#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "fixture.h"

namespace {

using qt::traj::OneChargeTest;
using qt::traj::Vec3;
using qt::traj::testing::Ion;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Vec3 unit(const Vec3& a) {
  const double len = std::sqrt(qt::traj::squaredLength(a));
  return {a[0] / len, a[1] / len, a[2] / len};
}
double dot(const Vec3& a, const Vec3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }

TEST(OneCharge, FitBoundaries) {
  using qt::traj::deflectionPolyHigh;
  using qt::traj::deflectionPolyLow;
  using qt::traj::deflectionPolyMid;
  struct Case {
    double X;
    double (*poly)(double);
    bool towards_charge;
  } cases[] = {
      {0.3, deflectionPolyLow, true},
      {std::nextafter(0.82763, 0.0), deflectionPolyLow, true},
      {0.82763, deflectionPolyMid, false},
      {0.9, deflectionPolyMid, false},
      {0.98, deflectionPolyMid, false},
      {std::nextafter(0.98, 1.0), deflectionPolyHigh, true},
      {1.5, deflectionPolyHigh, true},
  };
  for (const Case& c : cases) {
    const qt::traj::Deflection d = qt::traj::fittedDeflection(c.X);
    EXPECT_EQ(d.chi, c.poly(c.X)) << c.X;
    EXPECT_EQ(d.towards_charge, c.towards_charge) << c.X;
  }
  const qt::traj::Deflection nan_fit = qt::traj::fittedDeflection(kNaN);
  EXPECT_TRUE(std::isnan(nan_fit.chi));
  EXPECT_FALSE(nan_fit.towards_charge) << "a NaN strength takes the middle fit";
  // The fits join up: small angles for weak potentials, continuous across 0.82763.
  EXPECT_NEAR(deflectionPolyLow(0.0), 0.0, 0.003);
  EXPECT_NEAR(deflectionPolyLow(0.82763), deflectionPolyMid(0.82763), 0.05);
}

// The fits with their shared powers against the fits with every power from powerOf: the same
// bits on a table (the fits' boundaries, both ends of powerOf's range, zeros, NaN, infinities)
// and on random strengths, about four in ten of which have a power that rounds too close to
// halfway for powerOf's own test and is settled without std::pow or by it.
TEST(OneCharge, FitsWithSharedPowersAreThePlainFits) {
  std::vector<double> xs = {0.0,    -0.0,   1e-40, 0x1p-120, std::nextafter(0x1p-120, 1.0), 1e-30, 0.25, 0.5,
                            0.82763, std::nextafter(0.82763, 0.0), 0.9, 0.98, std::nextafter(0.98, 1.0), 1.0,
                            1.5,    0x1p119, 0x1p120, 1e40, -0.3, kNaN, INFINITY, -INFINITY};
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> strength(0.0, 1.3), exponent(-40.0, 40.0);
  for (int n = 0; n < 400000; ++n) xs.push_back(strength(gen));
  for (int n = 0; n < 20000; ++n) xs.push_back(std::pow(10.0, exponent(gen)));
  for (double X : xs) {
    const qt::traj::Deflection fast = qt::traj::fittedDeflection(X);
    const qt::traj::Deflection plain = qt::traj::fittedDeflectionPlain(X);
    ASSERT_EQ(std::memcmp(&fast.chi, &plain.chi, sizeof fast.chi), 0) << std::hexfloat << X;
    ASSERT_EQ(fast.towards_charge, plain.towards_charge) << X;
  }
}

TEST(OneCharge, ClosestApproachIsTheOuterTurningPoint) {
  Ion ion({{0, 0, 0, 2.0}}, {{0, 0, 0, 1.0}});
  OneChargeTest test;
  test.V2 = 400.0 * 400.0;
  test.Cq = ((ion.shared.Force_const * 2.0) * 1.0) / 4.0;
  const double T = 4.0 * test.Cq / test.V2;  // b^4 below T: the probe would orbit
  for (double b2 : {4.0 * std::sqrt(T), 1.5 * std::sqrt(T), 0.5 * std::sqrt(T)}) {
    test.b2 = b2;
    const double X = qt::traj::closestApproachStrength(ion.shared, test);
    const double r4 = test.Cq / (X * test.V2);
    const double r2 = std::sqrt(r4);
    if (b2 * b2 >= T) {
      // Radial kinetic energy zero: r^4 - b^2 r^2 + T/4 = 0, on the outer root.
      EXPECT_NEAR((r4 - b2 * r2 + T / 4.0) / (b2 * b2), 0.0, 1e-12) << b2;
      EXPECT_GE(r2, b2 / 2.0);
    } else {
      EXPECT_NEAR(r2, b2 / 2.0, 1e-12 * b2) << "fallback to b^2 / 2";
    }
  }
}

// A one-atom, one-charge ion; probes start 25 units away.
class OneChargeProbe : public ::testing::Test {
 protected:
  Ion ion{{{0, 0, 0, 2.0}}, {{0, 0, 0, 1.0}}};
  double result[3] = {0, 0, 0};
  double start_pos[3] = {0, 0, 0};
  double start_dir[3] = {0, 0, 0};
  double check_pos[3] = {0, 0, 0};  // where the last contact check saw the probe

  void aim(const Vec3& from, const Vec3& dir) {
    const Vec3 d = unit(dir);
    for (int k = 0; k < 3; ++k) {
      start_pos[k] = from[k];
      start_dir[k] = d[k];
    }
  }
  // What integrateTrajectoryLoop runs, keeping the state to look at.
  void integrate(double speed_factor) {
    qt::traj::Trajectory t = ion.bind(result, speed_factor, start_pos, start_dir);
    qt::traj::LoopField field(ion.context, ion.shared);
    qt::traj::runTrajectory(field, t);
    for (int k = 0; k < 3; ++k) check_pos[k] = t.check_pos[k];
  }

  // The momentum handed to the ion is m V (d0 - d), with d at a small fitted angle to d0, in
  // the plane of d0 and the charge, bent towards the charge.
  void expectWeakDeflectionTowardsTheCharge(const Vec3& from, const Vec3& d0, double speed_factor) {
    const double mv = (ion.shared.m_gas * speed_factor) * ion.shared.v_c_t;
    Vec3 d;
    for (int k = 0; k < 3; ++k) d[k] = d0[k] - result[k] * qt::traj::signOf(d0[0]) / mv;
    EXPECT_NEAR(dot(d, d), 1.0, 1e-12);
    const Vec3 w{-from[0], -from[1], -from[2]};  // start to charge
    const Vec3 normal{w[1] * d0[2] - w[2] * d0[1], w[2] * d0[0] - w[0] * d0[2], w[0] * d0[1] - w[1] * d0[0]};
    EXPECT_NEAR(dot(d, normal), 0.0, 1e-9 * std::sqrt(dot(normal, normal) * dot(w, w)));
    const Vec3 perp{w[0] - d0[0] * dot(w, d0), w[1] - d0[1] * dot(w, d0), w[2] - d0[2] * dot(w, d0)};
    EXPECT_GT(dot(d, perp), 0.0) << "bent towards the charge";
    const double chi = std::acos(std::min(1.0, dot(d, d0)));
    EXPECT_GT(chi, 0.0);
    EXPECT_LT(chi, 0.1) << "a weak deflection far from the charge";
  }
};

TEST_F(OneChargeProbe, MissIsNotIntegratedAndGetsTheFittedDeflection) {
  aim({-25.0, 9.0, 3.0}, {1.0, 0.04, -0.03});
  const Vec3 from{start_pos[0], start_pos[1], start_pos[2]};
  const Vec3 d0{start_dir[0], start_dir[1], start_dir[2]};
  integrate(1.1);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(check_pos[k], from[k]) << "no contact check ran";
  expectWeakDeflectionTowardsTheCharge(from, d0, 1.1);
}

TEST_F(OneChargeProbe, CaptureIsIntegrated) {
  aim({-25.0, 1.0, 0.5}, {1.0, 0.0, 0.0});
  const double from0 = start_pos[0];
  check_pos[0] = from0;
  integrate(1.1);
  EXPECT_NE(check_pos[0], from0) << "contact checks ran";
  EXPECT_GT(std::fabs(result[0]), 0.0);
}

TEST_F(OneChargeProbe, StartPlaneContainingTheXDirectionStillGetsItsDeflection) {
  struct Case {
    const char* what;
    Vec3 from;
    Vec3 dir;
    double Force_const;
    double v_c_t;
  } cases[] = {
      // A probe met in a run on a 41-atom ion in N2: Dn is 3e-7 of |w| |d0|, and the
      // quadratic's discriminant cancels to a negative number.
      {"nearly",
       {8.9939554592342255, 14.718338843433024, 3.8455150082839666},
       {-0.88664293109090986, 0.44743499940499676, 0.1169026691481882},
       1.7262038767907132e-32,
       420.6897543128577},
      // d0 along x: Dn = 0 exactly, the plane construction divides by zero.
      {"exactly", {-25.0, 9.0, 3.0}, {1.0, 0.0, 0.0}, ion.shared.Force_const, ion.shared.v_c_t},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ion.shared.Force_const = c.Force_const;
    ion.shared.v_c_t = c.v_c_t;
    for (int k = 0; k < 3; ++k) {  // exactly as launched: both directions are unit vectors
      start_pos[k] = c.from[k];
      start_dir[k] = c.dir[k];
    }
    const Vec3 d0{start_dir[0], start_dir[1], start_dir[2]};
    for (double& r : result) r = 0.0;
    integrate(1.9193990069648614);
    for (double r : result) ASSERT_TRUE(std::isfinite(r));
    expectWeakDeflectionTowardsTheCharge(c.from, d0, 1.9193990069648614);
  }
}

TEST_F(OneChargeProbe, NoFlightStillGivesTheFittedResult) {
  aim({-25.0, 9.0, 3.0}, {1.0, 0.04, -0.03});
  ion.shared.flight_limit = 0.5;
  integrate(1.1);
  EXPECT_NE(result[0], 0.0);
  // Without the shortcut (two charges), no flight means no result at all.
  Ion two({{0, 0, 0, 2.0}}, {{0, 0, 0, 0.5}, {0.5, 0, 0, 0.5}});
  two.shared.flight_limit = 0.5;
  double zero[3] = {0, 0, 0};
  qt::integrateTrajectoryLoop(two.context, two.shared, two.scratch, zero, two.work_row, 1.1, start_pos,
                              start_dir, two.stream);
  for (double r : zero) EXPECT_EQ(r, 0.0);
}

}  // namespace
