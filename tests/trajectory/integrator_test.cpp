#include <gtest/gtest.h>

#include <cmath>

#include "fixture.h"
#include "numeric/rng.h"

namespace {

using qt::traj::LoopField;
using qt::traj::MatrixField;
using qt::traj::Trajectory;
using qt::traj::Vec3;
using qt::traj::testing::Atom;
using qt::traj::testing::Charge;
using qt::traj::testing::Ion;

enum class Form { Loop, Matrix };

struct Probe {
  double result[3] = {0, 0, 0};
  double start_pos[3];
  double start_dir[3];
  Probe(const Vec3& from, const Vec3& dir) {
    const double len = std::sqrt((dir[0] * dir[0] + dir[1] * dir[1]) + dir[2] * dir[2]);
    for (int k = 0; k < 3; ++k) {
      start_pos[k] = from[k];
      start_dir[k] = dir[k] / len;
    }
  }
  void run(Ion& ion, Form form, double speed_factor) {
    ion.resetWorkRow();
    if (form == Form::Loop) {
      qt::integrateTrajectoryLoop(ion.context, ion.shared, ion.scratch, result, ion.work_row, speed_factor,
                                  start_pos, start_dir, ion.stream);
    } else {
      qt::integrateTrajectoryMatrix(ion.context, ion.shared, ion.scratch, result, ion.work_row, speed_factor,
                                    start_pos, start_dir, ion.stream);
    }
  }
};

// Two neutral-looking charges far from the probes, so the field does not matter where the
// trajectories run, and the one-charge shortcut stays out of the way.
const std::vector<Charge> kFarCharges = {{0, 0, -200, 0.5}, {0, 0, 200, 0.5}};

TEST(Integrator, HardSphereSpecularMomentumTransfer) {
  // No polarization, specular contacts: a probe with impact parameter b on a sphere of radius
  // R hands over 2 m (v.n) n with n the outward normal where it hits; a miss hands over nothing.
  const double R = 3.0;
  const double speed_factor = 1.2;
  for (Form form : {Form::Loop, Form::Matrix}) {
    for (double b : {0.0, 1.0, 2.0, 2.9, 3.5}) {
      Ion ion({{0, 0, 0, R}}, kFarCharges, 30.0);
      ion.shared.Force_const = 0.0;
      ion.shared.a = 0.0;
      Probe probe({-20.0, b, 0.0}, {1.0, 0.0, 0.0});
      probe.run(ion, form, speed_factor);
      const double mv = ion.shared.m_gas * speed_factor * ion.shared.v_c_t;
      Vec3 expected{0.0, 0.0, 0.0};
      if (b < R) {
        const Vec3 n{-std::sqrt(R * R - b * b) / R, b / R, 0.0};
        const double vn = n[0];  // v = V (1, 0, 0)
        for (int k = 0; k < 3; ++k) expected[k] = 2.0 * mv * vn * n[k];
      }
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(probe.result[k], expected[k], 1e-9 * mv) << "b = " << b;
    }
  }
}

TEST(Integrator, ZeroStartDirectionXGivesZeroResult) {
  Ion ion({{0, 0, 0, 3.0}}, kFarCharges, 30.0);
  ion.shared.Force_const = 0.0;
  Probe probe({1.0, -20.0, 0.5}, {0.0, 1.0, 0.0});
  Trajectory t = ion.bind(probe.result, 1.0, probe.start_pos, probe.start_dir);
  LoopField field(ion.context, ion.shared);
  qt::traj::runTrajectory(field, t);
  EXPECT_NE(t.check_pos[1], -20.0) << "it was integrated";
  for (double r : probe.result) EXPECT_EQ(r, 0.0);
}

TEST(Integrator, ProbeMissingEveryAtom) {
  const Vec3 from{-20.0, 12.0, 0.0};
  const Vec3 dir{1.0, 0.0, 0.0};
  {
    // Never leaves a huge domain: the step limit ends the only flight, no escape, no result.
    Ion ion({{0, 0, 0, 3.0}}, kFarCharges, 1e9);
    Probe probe(from, dir);
    probe.run(ion, Form::Loop, 1.0);
    for (double r : probe.result) EXPECT_EQ(r, 0.0);
  }
  {
    // Straight through without a field: it leaves with its start velocity.
    Ion ion({{0, 0, 0, 3.0}}, kFarCharges, 30.0);
    ion.shared.Force_const = 0.0;
    Probe probe(from, dir);
    probe.run(ion, Form::Loop, 1.0);
    for (double r : probe.result) EXPECT_NEAR(r, 0.0, 1e-14 * ion.shared.m_gas * ion.shared.v_c_t);
  }
  {
    // Through the field of a charge in the atom: the deflection alone, drawn towards it.
    Ion ion({{0, 0, 0, 3.0}}, {{0, 0, 0, 0.5}, {0, 0.1, 0, 0.5}}, 30.0);
    Probe probe({-20.0, 10.0, 0.0}, dir);
    probe.run(ion, Form::Loop, 1.0);
    const double mv = ion.shared.m_gas * ion.shared.v_c_t;
    EXPECT_GT(probe.result[1], 0.0) << "the ion is pulled towards the passing probe";
    EXPECT_LT(probe.result[1], 0.5 * mv);
  }
}

TEST(Integrator, FlightCountRuleAtTheEightHundredthFlight) {
  // Head-on between two spheres the probe bounces along the x axis forever, one flight per
  // contact; only a trajectory whose last flight is number 800 gets the rule's result. Flight
  // 800 ends moving towards -x: v_end = -v_init, so the result is 2 m V along x.
  const double speed_factor = 1.0;
  for (double multiplier : {799.0, 800.0, 800.5, 801.0}) {
    Ion ion({{-5, 0, 0, 3.0}, {5, 0, 0, 3.0}}, kFarCharges, 30.0);
    ion.shared.Force_const = 0.0;
    ion.shared.a = 0.0;
    ion.shared.flight_limit = multiplier;
    Probe probe({0.0, 0.0, 0.0}, {1.0, 0.0, 0.0});
    probe.run(ion, Form::Loop, speed_factor);
    const double mv = ion.shared.m_gas * speed_factor * ion.shared.v_c_t;
    const bool rule = std::trunc(multiplier) == 800.0;
    EXPECT_NEAR(probe.result[0], rule ? 2.0 * mv : 0.0, 1e-14 * mv) << multiplier;
    EXPECT_EQ(probe.result[1], 0.0);
    EXPECT_EQ(probe.result[2], 0.0);
  }
}

template <class Field>
void escapeRule(Ion& ion, Field& field, const Vec3& x, const Vec3& v_end, double out[3]) {
  double start_pos[3] = {0, 0, 0};
  double start_dir[3] = {0.6, 0.0, 0.8};
  Trajectory t = ion.bind(out, 1.0, start_pos, start_dir);
  t.d0 = {0.6, 0.0, 0.8};
  t.x = x;
  t.v_end = v_end;
  t.escaped = true;
  qt::traj::applyResultRules(field, t);
}

TEST(Integrator, EscapeRuleFarSpeedAndLimits) {
  Ion ion({{0, 0, 0, 1.0}}, {{0, 0, 0, 1.0}});
  LoopField loop(ion.context, ion.shared);
  MatrixField matrix(ion.context, ion.shared, ion.scratch);
  const double V = ion.shared.v_c_t;  // speed_factor 1
  const double m = ion.shared.m_gas;
  const Vec3 d0{0.6, 0.0, 0.8};
  const Vec3 far_away{1e-4, 0.0, 0.0};  // the field correction is negligible there
  struct Case {
    double speed;  // |v_end| in units of V, along (0, 0.6, 0.8)
    bool loop_zero, matrix_zero;
  } cases[] = {{3.0, false, false}, {7.0, true, false}, {12.0, true, true}};
  for (const Case& c : cases) {
    const Vec3 v_end{0.0, 0.6 * c.speed * V, 0.8 * c.speed * V};
    double from_loop[3] = {0, 0, 0};
    double from_matrix[3] = {0, 0, 0};
    escapeRule(ion, loop, far_away, v_end, from_loop);
    escapeRule(ion, matrix, far_away, v_end, from_matrix);
    for (int k = 0; k < 3; ++k) {
      // Far from the ion the probe keeps its speed: -m (v_end - V d0).
      const double expected = -m * (v_end[k] - V * d0[k]);
      EXPECT_NEAR(from_loop[k], c.loop_zero ? 0.0 : expected, 1e-12 * m * V) << c.speed;
      EXPECT_NEAR(from_matrix[k], c.matrix_zero ? 0.0 : expected, 1e-12 * m * V) << c.speed;
    }
  }
  // Still bound near the charge (negative radicand): the far speed becomes the least-squares
  // speed V (v_end . d0) / |v_end| along the start direction.
  const Vec3 close{1.5e-10, 0.0, 0.0};
  const Vec3 v_end{300.0, -100.0, 200.0};
  const double e2 = qt::traj::squaredLength(loop.fieldAt(close));
  ASSERT_LT(qt::traj::squaredLength(v_end), e2 * ion.shared.Force_const / 2.0);
  double out[3] = {0, 0, 0};
  escapeRule(ion, loop, close, v_end, out);
  const double len = std::sqrt(qt::traj::squaredLength(v_end));
  const double s = V * ((v_end[0] * d0[0] + v_end[1] * d0[1]) + v_end[2] * d0[2]) / len;
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], -m * (v_end[k] * s / len - V * d0[k]), 1e-12 * m * V);
}

// Largest difference between the two forms over probes from a sphere around a four-charge
// ion, in units of m V; counts the results that agree to the last bit.
double loopMatrixDifference(double force_const, int* identical) {
  // Four moderate charges: no strong-charge cut; diffuse and specular contacts.
  const std::vector<Atom> atoms = {{0, 0, 0, 2.0}, {1.4, 0.2, 0, 2.0}, {-0.5, 1.3, 0.4, 1.8}, {0.3, -0.6, 1.2, 1.7}};
  const std::vector<Charge> charges = {{0, 0, 0, 0.4}, {1.4, 0.2, 0, 0.3}, {-0.5, 1.3, 0.4, -0.2}, {0.3, -0.6, 1.2, 0.5}};
  Ion loop_ion(atoms, charges, 25.0);
  Ion matrix_ion(atoms, charges, 25.0);
  for (Ion* ion : {&loop_ion, &matrix_ion}) {
    ion->shared.a = 0.5;
    ion->shared.Force_const = force_const;
  }
  *identical = 0;
  double worst = 0.0;
  for (int i = 0; i < 60; ++i) {
    qt::RngStream aim_stream;
    qt::rng_seed(aim_stream, 1000 + i);
    const double th = qt::rng_uniform(aim_stream) * 3.141592653589793;
    const double ph = qt::rng_uniform(aim_stream) * 6.283185307179586;
    const Vec3 n{std::cos(th), std::sin(th) * std::cos(ph), std::sin(th) * std::sin(ph)};
    const Vec3 aim{(qt::rng_uniform(aim_stream) - 0.5) * 6.0, (qt::rng_uniform(aim_stream) - 0.5) * 6.0,
                   (qt::rng_uniform(aim_stream) - 0.5) * 6.0};
    const Vec3 from{20.0 * n[0], 20.0 * n[1], 20.0 * n[2]};
    const Vec3 dir{aim[0] - from[0], aim[1] - from[1], aim[2] - from[2]};
    const double speed_factor = 0.5 + qt::rng_uniform(aim_stream) * 1.5;
    Probe by_loop(from, dir);
    Probe by_matrix(from, dir);
    qt::rng_seed(loop_ion.stream, 77 + i);
    by_loop.run(loop_ion, Form::Loop, speed_factor);
    qt::rng_seed(matrix_ion.stream, 77 + i);
    by_matrix.run(matrix_ion, Form::Matrix, speed_factor);
    const double mv = loop_ion.shared.m_gas * speed_factor * loop_ion.shared.v_c_t;
    for (int k = 0; k < 3; ++k) {
      if (by_loop.result[k] == by_matrix.result[k]) ++*identical;
      worst = std::fmax(worst, std::fabs(by_loop.result[k] - by_matrix.result[k]) / mv);
    }
  }
  return worst;
}

TEST(Integrator, LoopAndMatrixFormsShareOneTrajectoryModel) {
  // Without polarization the field forms do not enter: bit for bit the same trajectories.
  int identical = 0;
  EXPECT_EQ(loopMatrixDifference(0.0, &identical), 0.0);
  EXPECT_EQ(identical, 180);
  // With it, the field sums differ in the last bits (a power 1.5 against a reciprocal times
  // its square root); along a trajectory with several contacts that grows, but stays far
  // below the statistical noise of a result.
  EXPECT_LT(loopMatrixDifference(1.72594e-32, &identical), 1e-9);
}

TEST(Integrator, NoAllocationOnceTheScratchExists) {
  Ion four({{0, 0, 0, 2.0}, {1.4, 0.2, 0, 2.0}},
           {{0, 0, 0, 0.4}, {1.4, 0.2, 0, 0.3}, {-0.5, 1.3, 0.4, -0.2}, {0.3, -0.6, 1.2, 1.6}}, 25.0);
  Ion one({{0, 0, 0, 2.0}}, {{0, 0, 0, 1.0}}, 25.0);
  for (Ion* ion : {&four, &one}) ion->shared.a = 0.5;
  const long long before = qt::host::allocationCount();
  for (Ion* ion : {&four, &one}) qt::rng_seed(ion->stream, 3);
  for (int i = 0; i < 10; ++i) {
    const Vec3 from{-20.0, 0.3 * i - 1.5, 0.2 * i - 1.0};
    Probe a(from, {1.0, 0.01, 0.02});
    a.run(four, Form::Matrix, 1.0);
    Probe b(from, {1.0, 0.01, 0.02});
    b.run(four, Form::Loop, 1.0);
    Probe c(from, {1.0, 0.01, 0.02});
    c.run(one, Form::Loop, 1.0);
  }
  EXPECT_EQ(qt::host::allocationCount(), before);
}

TEST(Integrator, InterruptStopsTheTrajectoryWithoutLeaks) {
  Ion ion({{0, 0, 0, 2.0}}, kFarCharges, 25.0);
  for (Form form : {Form::Loop, Form::Matrix}) {
    const std::size_t depth = qt::host::scopeDepth(ion.context);
    qt::host::enterScope(ion.context);
    qt::TrajectoryScratch scratch;
    qt::sizeTrajectoryScratch(ion.shared, scratch);
    Probe probe({-20.0, 0.5, 0.0}, {1.0, 0.0, 0.0});
    qt::host::requestInterrupt();
    bool stopped = false;
    try {
      if (form == Form::Loop) {
        qt::integrateTrajectoryLoop(ion.context, ion.shared, scratch, probe.result, ion.work_row, 1.0,
                                    probe.start_pos, probe.start_dir, ion.stream);
      } else {
        qt::integrateTrajectoryMatrix(ion.context, ion.shared, scratch, probe.result, ion.work_row, 1.0,
                                      probe.start_pos, probe.start_dir, ion.stream);
      }
    } catch (const qt::host::HostError& e) {
      stopped = e.id == qt::host::kInterruptedId;
      qt::host::unwindTo(ion.context, depth);  // frees the registered scratch
    }
    qt::host::clearInterrupt();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(qt::host::scopeDepth(ion.context), depth);
  }
}

}  // namespace
