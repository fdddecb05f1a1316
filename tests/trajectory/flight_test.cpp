#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixture.h"

namespace {

using qt::traj::FlightEnd;
using qt::traj::LoopField;
using qt::traj::MatrixField;
using qt::traj::Trajectory;
using qt::traj::Vec3;
using qt::traj::testing::Atom;
using qt::traj::testing::Charge;
using qt::traj::testing::Ion;

// Registers of one test trajectory.
struct Registers {
  double result[3] = {0, 0, 0};
  double start_pos[3] = {0, 0, 0};
  double start_dir[3] = {1, 0, 0};
};

Trajectory stateAt(Ion& ion, Registers& r, const Vec3& x0_units, const Vec3& v, double dt) {
  Trajectory t = ion.bind(r.result, 1.0, r.start_pos, r.start_dir);
  for (int k = 0; k < 3; ++k) t.x0[k] = 1e-10 * x0_units[k];
  t.x = t.x0;
  t.v = v;
  t.dt = dt;
  return t;
}

double distanceInUnits(const Vec3& x_m, const Atom& atom) {
  const double d[3] = {1e10 * x_m[0] - atom.x, 1e10 * x_m[1] - atom.y, 1e10 * x_m[2] - atom.z};
  return std::sqrt((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]);
}

TEST(Flight, ContactIsRefinedOntoTheSurfaceShell) {
  const Atom atom{0, 0, 0, 3.0};
  struct Case {
    const char* what;
    double force_const;
    Vec3 start;  // coordinate units
    Vec3 v;
  } cases[] = {
      {"head-on, straight", 0.0, {-3.5, 0, 0}, {2000, 0, 0}},
      {"oblique, straight", 0.0, {-3.5, 1.7, 0.4}, {2000, -300, 0}},
      {"oblique, in the field", 1.72594e-32, {-3.5, 1.7, 0.4}, {2000, -300, 0}},
  };
  for (const Case& c : cases) {
    Ion ion({atom}, {{0, 0, 0, 1.0}}, 100.0);
    ion.shared.Force_const = c.force_const;
    LoopField field(ion.context, ion.shared);
    Registers r;
    Trajectory t = stateAt(ion, r, c.start, c.v, 2e-13);  // one step ends deep inside
    ASSERT_EQ(qt::traj::runFlight(field, t), FlightEnd::Contact) << c.what;
    const double d = distanceInUnits(t.x, atom);
    EXPECT_GE(d, 0.99999 * atom.radius) << c.what;
    EXPECT_LE(d, atom.radius) << c.what;
    EXPECT_EQ(ion.work(1), 0.0) << c.what;
    EXPECT_EQ(ion.work(2), 1000.0) << c.what;
    EXPECT_EQ(t.dt, 1e-17) << c.what << ": the next flight starts with a tiny step";
    EXPECT_GT(distanceInUnits(t.x0, atom), atom.radius) << c.what << ": x0 stays outside";
    for (int k = 0; k < 3; ++k) EXPECT_EQ(t.check_pos[k], 1e10 * t.x[k]) << c.what;
  }
}

TEST(Flight, EndPointAlreadyInTheShellIsKept) {
  const Atom atom{0, 0, 0, 3.0};
  Ion ion({atom}, {{0, 0, 0, 1.0}}, 100.0);
  ion.shared.Force_const = 0.0;
  LoopField field(ion.context, ion.shared);
  Registers r;
  // From 4 units out, a straight step of 1.000001 units ends just inside the surface.
  Trajectory t = stateAt(ion, r, {-4.0, 0, 0}, {1000.0, 0, 0}, 1.000001e-13);
  const Vec3 end{(1000.0 * 1.000001e-13) + t.x0[0], 0.0, 0.0};
  ASSERT_EQ(qt::traj::runFlight(field, t), FlightEnd::Contact);
  EXPECT_EQ(t.x, end);
  EXPECT_EQ(t.x0[0], -4e-10) << "no refinement sub-step accepted";
  EXPECT_EQ(ion.work(1), 0.0);
}

TEST(Flight, EqualGapsGoToTheLaterAtom) {
  Ion ion({{-5, 0, 0, 1.0}, {5, 0, 0, 1.0}, {0, 9, 0, 1.0}}, {{0, 0, 0, 1.0}});
  LoopField field(ion.context, ion.shared);
  Registers r;
  Trajectory t = stateAt(ion, r, {0, 0, 0}, {0, 0, 0}, 1e-15);
  const qt::traj::ContactCheck check = qt::traj::fullCheck(field, t, Vec3{});
  EXPECT_FALSE(check.contact);
  EXPECT_EQ(t.near_atom, 2);
  EXPECT_EQ(t.gap_dist, 5.0);
}

TEST(Flight, StepInsideTwoSpheresTakesTheLargerDepth) {
  // The step along +x ends at 0.2 units. Atom 2 is the first entered in index order (the gap
  // scan stops there); atom 3 has the larger depth; atom 4 lies around the end point too,
  // with a smaller depth. Atom 1 claims by its squared radius that the end point lies inside
  // it, but it comes before the first entered atom and is never looked at again.
  std::vector<Atom> atoms = {{0.2, 1.5, 0, 1.0}, {1.5, 0, 0, 2.0}, {0, 0, 0, 2.0}, {1.5, 0, 0, 2.0}};
  Ion ion(atoms, {{0, 0, 0, 1.0}}, 100.0);
  ion.shared.Force_const = 0.0;
  const_cast<double*>(ion.shared.contact_radius_sq->data())[0] = 9.0;
  LoopField field(ion.context, ion.shared);
  Registers r;
  Trajectory t = stateAt(ion, r, {-3.0, 0, 0}, {1000.0, 0, 0}, 3.2e-13);
  t.x = {0.2e-10, 0.0, 0.0};
  const qt::traj::ContactCheck check = qt::traj::fullCheck(field, t, Vec3{});
  // End point (0.2, 0, 0): depth (half chord - projection) 2 - 1.3 for atoms 2 and 4,
  // 2 - 0.2 for atom 3.
  ASSERT_TRUE(check.contact);
  EXPECT_EQ(check.atom, 3);
  EXPECT_EQ(t.near_atom, 3);
  EXPECT_EQ(ion.work(1), 1000.0);
  EXPECT_NEAR(ion.work(2), 0.7, 1e-12);
  EXPECT_EQ(ion.work(3), 0.0);
  EXPECT_NEAR(ion.work(4), 0.7, 1e-12);
  EXPECT_EQ(ion.work(5), 1000.0);
  const double d = distanceInUnits(t.x, atoms[2]);
  EXPECT_GE(d, 0.99999 * 2.0);
  EXPECT_LE(d, 2.0);
}

TEST(Flight, DomainFaceCountsAsInsideAndAContactOutsideIsAnExit) {
  {
    Ion ion({{-20, 0, 0, 1.0}}, {{-20, 0, 0, 1.0}});
    ion.shared.Force_const = 0.0;
    ion.bounds[1] = 1000.0 * 1e-13;  // exactly where the first step ends
    LoopField field(ion.context, ion.shared);
    Registers r;
    Trajectory t = stateAt(ion, r, {0, 0, 0}, {1000.0, 0, 0}, 1e-13);
    ASSERT_EQ(qt::traj::runFlight(field, t), FlightEnd::Exit);
    EXPECT_EQ(t.x0[0], ion.bounds[1]) << "the step onto the face was accepted";
    EXPECT_TRUE(t.escaped);
    EXPECT_EQ(t.dt, 1e-15);
  }
  {
    // The sphere reaches beyond the face x = 2.5: the contact step ends outside.
    Ion ion({{0, 0, 0, 3.0}}, {{0, 0, 0, 1.0}});
    ion.shared.Force_const = 0.0;
    ion.bounds[1] = 2.5e-10;
    LoopField field(ion.context, ion.shared);
    Registers r;
    Trajectory t = stateAt(ion, r, {4.0, 0, 0}, {-1000.0, 0, 0}, 1.2e-13);
    ASSERT_EQ(qt::traj::runFlight(field, t), FlightEnd::Exit);
    EXPECT_TRUE(t.escaped);
    EXPECT_EQ(t.dt, 1e-15);
    EXPECT_EQ(ion.work(1), 0.0) << "the contact stays recorded for the classification";
  }
}

// One step of dt = 2 s from the origin with v_y = 0 and a subnormal a_y that is an odd
// multiple of the smallest subnormal: halving a first rounds it, halving dt does not. The
// loop form writes the half step ((a 0.5) dt) + v, the matrix form a (dt 0.5) + v and
// vh + (dt 0.5) a; here dt 0.5 = 1, so the matrix form carries a_y exactly.
template <class Field>
void subnormalHalfStep(Field& field, Ion& ion, bool halve_a_first) {
  Registers r;
  Trajectory t = stateAt(ion, r, {0, 0, 0}, {1000.0, 0, 0}, 2.0);
  const double a0 = field.accelAt(t.x0)[1];
  ASSERT_NE(a0, 0.0);
  ASSERT_LT(std::fabs(a0), std::numeric_limits<double>::min());
  ASSERT_NE((a0 * 0.5) * 2.0, a0) << "the two orders must differ at this input";
  ASSERT_EQ(qt::traj::runFlight(field, t), FlightEnd::Exit);
  const double a1 = field.accelAt(t.x)[1];
  const double vh = halve_a_first ? (a0 * 0.5) * 2.0 : a0;
  const double v_end = halve_a_first ? ((a1 * 0.5) * 2.0) + vh : vh + a1;
  EXPECT_EQ(t.x[1], vh * 2.0);
  EXPECT_EQ(t.v_end[1], v_end);
}

TEST(Flight, EachFieldFormKeepsItsHalfStepOrder) {
  // Two charges some 1e57 m away along y: the acceleration at the origin is subnormal.
  const std::vector<Charge> far = {{0, 3e67, 0, 1.0}, {0, -6e67, 0, 1.0}};
  {
    Ion ion({{0, 0, 25, 1.0}}, far);
    MatrixField field(ion.context, ion.shared, ion.scratch);
    subnormalHalfStep(field, ion, false);
  }
  {
    Ion ion({{0, 0, 25, 1.0}}, far);
    LoopField field(ion.context, ion.shared);
    subnormalHalfStep(field, ion, true);
  }
}

TEST(Flight, StepLimitEndsAFlightWithoutContact) {
  Ion ion({{0, 0, 0, 1.0}}, {{0, 0, 0, 1.0}}, 1e9);
  LoopField field(ion.context, ion.shared);
  Registers r;
  Trajectory t = stateAt(ion, r, {0, 50, 0}, {500.0, 0, 0}, 1e-15);
  EXPECT_EQ(qt::traj::runFlight(field, t), FlightEnd::StepLimit);
  EXPECT_FALSE(t.escaped);
  EXPECT_EQ(t.dt, 2e-13) << "far from the ion the step is capped";
  for (int atom = 1; atom <= 2; ++atom) EXPECT_EQ(ion.work(atom), 1000.0);
}

}  // namespace
