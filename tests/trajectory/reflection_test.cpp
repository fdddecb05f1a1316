/*
 * Drives the steps that follow a flight which ended on a contact: picking the outgoing direction
 * and speed, the separate rule for ties, and the sorting of a work row into these outcomes.
 * Several tests bind a Trajectory to an Ion and a Registers, fly it into one sphere at the origin,
 * reflect it and inspect the state left in the trajectory. Settings live in ion.shared and random
 * numbers come from ion.stream, so both are set before the call under test. Expected values come
 * from plain geometry or from replaying the same seed on a second stream.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fixture.h"
#include "numeric/rng.h"

namespace {

using qt::traj::FlightEnd;
using qt::traj::LoopField;
using qt::traj::Trajectory;
using qt::traj::Vec3;
using qt::traj::testing::Atom;
using qt::traj::testing::Ion;

// Storage that bind ties a Trajectory to. Momentum is written through to result, so a Registers
// must outlive the trajectory bound to it.
struct Registers {
  double result[3] = {0, 0, 0};
  double start_pos[3] = {0, 0, 0};
  double start_dir[3] = {1, 0, 0};
};

// Centred on the origin, so the outward normal at a contact is simply the contact position scaled
// to length 1.
const Atom kSphere{0, 0, 0, 3.0};

// A probe that has just hit kSphere obliquely (the flight ended on the contact).
Trajectory hitSphere(Ion& ion, Registers& r) {
  Trajectory t = ion.bind(r.result, 1.3, r.start_pos, r.start_dir);
  // Positions here are 1e-10 times the units of the radius. The start is sqrt(3.5^2 + 1.2^2 +
  // 0.3^2) = 3.71 from the centre, outside radius 3, and one dt moves it 2000 * 2e-13 = 4e-10
  // along x, which is enough to enter the sphere.
  t.x0 = {-3.5e-10, 1.2e-10, 0.3e-10};
  t.v = {2000.0, -250.0, 40.0};
  t.dt = 2e-13;
  LoopField field(ion.context, ion.shared);
  // EXPECT, because ASSERT macros only compile in functions returning void. A failure here
  // therefore still lets the caller run on.
  EXPECT_EQ(qt::traj::runFlight(field, t), FlightEnd::Contact);
  return t;
}

double dot(const Vec3& a, const Vec3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }

Vec3 unit(const Vec3& a) {
  const double len = std::sqrt(dot(a, a));
  return {a[0] / len, a[1] / len, a[2] / len};
}

// The k-th number (0-based) of a fresh stream with the given seed.
double drawNumber(double seed, int k) {
  qt::RngStream stream;
  qt::rng_seed(stream, seed);
  double u = 0.0;
  for (int i = 0; i <= k; ++i) u = qt::rng_uniform(stream);
  return u;
}

TEST(Reflection, NumberOfDrawsPerContact) {
  struct Case {
    const char* what;
    double a, diffusive, random_C;
    int draws;  // -1: three, then (c, y) pairs until one is accepted
  } cases[] = {
      {"specular (a = 0)", 0.0, 1.0, 1.0, 1},
      {"diffuse, mirror direction, fixed speed", 1.0, 0.0, 0.0, 1},
      {"diffuse, cosine law, fixed speed", 1.0, 1.0, 0.0, 3},
      {"diffuse, unknown direction model", 1.0, 2.0, 1.0, 1},
      {"diffuse, cosine law, drawn speed", 1.0, 1.0, 1.0, -1},
  };
  const double seed = 12345.0;
  for (const Case& c : cases) {
    int draws = c.draws;
    if (draws < 0) {
      qt::RngStream ref;
      qt::rng_seed(ref, seed);
      for (int i = 0; i < 3; ++i) qt::rng_uniform(ref);
      draws = 3;
      for (;;) {
        // Replays the rejection sampling: c^3 exp(-c^2) peaks at c = sqrt(1.5) with 0.4099, so y
        // drawn below 0.41 just covers the curve. The order c, then y, must match the sampler's or
        // the count drifts.
        const double cc = qt::rng_uniform(ref) * 5.0;
        const double y = qt::rng_uniform(ref) * 0.41;
        draws += 2;
        if (std::exp(-(cc * cc)) * std::pow(cc, 3.0) >= y) break;
      }
    }
    Ion ion({kSphere}, {{0, 0, 0, 1.0}}, 100.0);
    ion.shared.a = c.a;
    ion.shared.diffusive = c.diffusive;
    ion.shared.random_C = c.random_C;
    Registers r;
    Trajectory t = hitSphere(ion, r);
    LoopField field(ion.context, ion.shared);
    // Seeded after the flight, so the count starts at the reflection itself.
    qt::rng_seed(ion.stream, seed);
    qt::traj::reflectAtContact(field, t, 1);
    const double next = qt::rng_uniform(ion.stream);
    // The index is 0-based: if the contact used n draws, the next number on the stream is number
    // n.
    EXPECT_EQ(next, drawNumber(seed, draws)) << c.what;
  }
}

TEST(Reflection, SpecularContactLeavesFromTheSphereInTheMirrorDirection) {
  Ion ion({kSphere}, {{0, 0, 0, 1.0}}, 100.0);
  ion.shared.a = 0.0;
  // With g = 0 the expected speed is just the far speed; the second value brings in the field term
  // (g / 2) * e2.
  for (double g : {0.0, 1.72594e-32}) {
    ion.shared.Force_const = g;
    Registers r;
    Trajectory t = hitSphere(ion, r);
    // Taken before the reflection, which overwrites both x and x0.
    const Vec3 u = unit({t.x[0] - t.x0[0], t.x[1] - t.x0[1], t.x[2] - t.x0[2]});
    LoopField field(ion.context, ion.shared);
    qt::traj::reflectAtContact(field, t, 1);

    const Vec3 p{1e10 * t.x[0], 1e10 * t.x[1], 1e10 * t.x[2]};
    EXPECT_NEAR(std::sqrt(dot(p, p)), kSphere.radius, 1e-12);
    EXPECT_EQ(t.x0, t.x);
    const Vec3 n = unit(p);
    EXPECT_LT(dot(u, n), 0.0) << "the probe came in";
    const double c = dot(u, n);
    const Vec3 mirror{u[0] - 2 * c * n[0], u[1] - 2 * c * n[1], u[2] - 2 * c * n[2]};
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(t.post_dir[k], mirror[k], 1e-12);
    const double far_speed = 1.3 * ion.shared.v_c_t;
    const double e2 = qt::traj::squaredLength(field.fieldAt(t.x));
    EXPECT_NEAR(t.post_speed, std::sqrt(far_speed * far_speed + (g / 2) * e2), 1e-12 * far_speed);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(t.v[k], t.post_dir[k] * t.post_speed);
  }
}

TEST(Reflection, DiffuseMirrorWithoutReemissionSpeedKeepsTheStartSpeed) {
  Ion ion({kSphere}, {{0, 0, 0, 1.0}}, 100.0);
  ion.shared.a = 1.0;
  ion.shared.diffusive = 0.0;
  ion.shared.random_C = 0.0;
  // Without a drawn speed and with v_c2 zero, the speed falls back to the speed factor times
  // v_c_t, so the result can be compared exactly with the other trajectory's.
  ion.shared.v_c2 = 0.0;
  Registers r;
  Trajectory t = hitSphere(ion, r);
  // Copied beforehand, so the check compares tie_dir with the value v_end had before the
  // reflection.
  const Vec3 v_end = t.v_end;
  Ion specular({kSphere}, {{0, 0, 0, 1.0}}, 100.0);
  Registers rs;
  Trajectory ts = hitSphere(specular, rs);
  LoopField field(ion.context, ion.shared);
  LoopField specular_field(specular.context, specular.shared);
  qt::rng_seed(ion.stream, 7);
  qt::traj::reflectAtContact(field, t, 1);
  qt::rng_seed(specular.stream, 7);
  qt::traj::reflectAtContact(specular_field, ts, 1);
  EXPECT_EQ(t.post_dir, ts.post_dir);
  EXPECT_EQ(t.post_speed, ts.post_speed);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(t.tie_dir[k], v_end[k]) << "the tie direction takes v_end";
}

TEST(Reflection, CosineLawDirectionsLieAboutTheNormal) {
  // cos(angle to the normal) = sqrt(r3) for every azimuth draw r2, in every quadrant of the
  // normal's azimuth, including n_x < 0 with n_y = 0 (a half turn) and n along z (no azimuth).
  const Vec3 normals[] = {{-1, 0, 0}, {-0.6, 0, 0.8}, {-0.6, 0, -0.8}, {0.6, 0, 0.8},
                          {-0.48, 0.6, 0.64}, {-0.48, -0.6, 0.64}, {0.48, -0.6, -0.64},
                          {0, 0, 1}, {0, 1, 0}};
  for (const Vec3& n : normals) {
    for (double r2 : {0.05, 0.3, 0.77}) {
      for (double r3 : {0.01, 0.5, 0.99}) {
        const Vec3 d = qt::traj::cosineLawDirection(n, r2, r3);
        EXPECT_NEAR(dot(d, d), 1.0, 1e-14);
        EXPECT_NEAR(dot(d, n), std::sqrt(r3), 1e-12) << n[0] << " " << n[1] << " " << n[2];
      }
    }
  }
  // Over uniform draws the mean direction is (2/3) n.
  const Vec3 n{-0.6, 0.0, 0.8};
  qt::RngStream stream;
  qt::rng_seed(stream, 99);
  Vec3 mean{0, 0, 0};
  const int count = 20000;
  for (int i = 0; i < count; ++i) {
    const double r2 = qt::rng_uniform(stream);
    const double r3 = qt::rng_uniform(stream);
    const Vec3 d = qt::traj::cosineLawDirection(n, r2, r3);
    for (int k = 0; k < 3; ++k) mean[k] += d[k] / count;
  }
  // The mean of sqrt(r3) over uniform draws is 2/3, and the sideways parts cancel. Their standard
  // error is about 0.5 / sqrt(20000) = 0.0035, so 0.01 is under three of them; another seed or a
  // smaller count may need a wider tolerance.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(mean[k], (2.0 / 3.0) * n[k], 0.01);
}

TEST(Reflection, ReemissionSpeedHasMeanVc2) {
  Ion ion({kSphere}, {{0, 0, 0, 1.0}});
  Registers r;
  const Trajectory t = ion.bind(r.result, 1.3, r.start_pos, r.start_dir);
  qt::rng_seed(ion.stream, 5);
  double sum = 0.0;
  const int count = 20000;
  for (int i = 0; i < count; ++i) {
    const double c = qt::traj::sampleEmissionSpeed(ion.context, ion.stream);
    ASSERT_GT(c, 0.0);
    ASSERT_LT(c, 5.0);
    // reemissionSpeed is not handed c, so it must follow a sampleEmissionSpeed call each time
    // round to use a new sample.
    sum += qt::traj::reemissionSpeed(t) / count;
  }
  EXPECT_NEAR(sum / ion.shared.v_c2, 1.0, 0.01);
  // t was bound before these edits, so it has to read ion.shared live. The two steps check the
  // fallbacks in turn: v_c2 itself, then the start speed.
  ion.shared.random_C = 0.0;
  EXPECT_EQ(qt::traj::reemissionSpeed(t), ion.shared.v_c2);
  ion.shared.v_c2 = 0.0;
  EXPECT_EQ(qt::traj::reemissionSpeed(t), 1.3 * ion.shared.v_c_t);
}

TEST(Reflection, TieRuleWritesTheMomentumOfAMirrorImage) {
  Ion ion({kSphere, {8, 0, 0, 3.0}}, {{0, 0, 0, 1.0}});
  Registers r;
  r.start_pos[0] = -2.0;
  r.start_pos[1] = 2.5;
  r.start_dir[0] = 0.6;
  r.start_dir[1] = -0.8;
  Trajectory t = ion.bind(r.result, 1.0, r.start_pos, r.start_dir);
  const double m = 0.5;
  qt::traj::tieRule(t, m, 1);
  // The normal points from the origin to start + m * direction, here (0.3 - 2.0, -0.4 + 2.5, 0) =
  // (-1.7, 2.1, 0) before scaling. The momentum lies along it with size 2 m_gas v_c.
  const Vec3 n = unit({m * 0.6 - 2.0, m * -0.8 + 2.5, 0.0});
  const double f = -2.0 * ion.shared.m_gas * ion.shared.v_c;
  const Vec3 s{0.6, -0.8, 0.0};
  const double c = dot(s, n);
  const Vec3 mirror = unit({s[0] - 2 * c * n[0], s[1] - 2 * c * n[1], s[2] - 2 * c * n[2]});
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(r.result[k], n[k] * f, 1e-12 * std::fabs(f));
    EXPECT_NEAR(t.post_dir[k], mirror[k], 1e-12);
  }
}

TEST(Reflection, ClassificationOfTheWorkRow) {
  struct Case {
    const char* what;
    std::vector<double> work;
    bool goes_on;
    bool tie;
  } cases[] = {
      {"no contact", {1000, 1000, 1000}, false, false},
      {"tie with the first entry entered", {0.25, 0.25, 1000}, true, true},
      {"equal minimum but first entry untouched", {1000, 0.0, 0.0}, false, false},
  };
  // 1000 marks an untouched entry. A tie needs the first entry to be touched as well as equal to
  // another, so {1000, 0, 0} ends the trajectory despite its equal minimum.
  for (const Case& c : cases) {
    Ion ion({kSphere, {8, 0, 0, 3.0}}, {{0, 0, 0, 1.0}});
    for (int k = 0; k < 3; ++k) ion.work_row.data()[k] = c.work[k];
    Registers r;
    Trajectory t = ion.bind(r.result, 1.0, r.start_pos, r.start_dir);
    t.check_pos[0] = -5.0;
    LoopField field(ion.context, ion.shared);
    EXPECT_EQ(qt::traj::afterFlight(field, t), c.goes_on) << c.what;
    // Registers starts with a zero result, so a nonzero entry shows that the tie rule wrote its
    // momentum.
    EXPECT_EQ(r.result[0] != 0.0, c.tie) << c.what;
  }
  // A single contact reflects: the probe ends up on the sphere.
  Ion ion({kSphere}, {{0, 0, 0, 1.0}}, 100.0);
  Registers r;
  Trajectory t = hitSphere(ion, r);
  LoopField field(ion.context, ion.shared);
  EXPECT_TRUE(qt::traj::afterFlight(field, t));
  const Vec3 p{1e10 * t.x[0], 1e10 * t.x[1], 1e10 * t.x[2]};
  EXPECT_NEAR(std::sqrt(dot(p, p)), 3.0, 1e-12);
  // An ordinary reflection goes on without writing any momentum, unlike a tie.
  EXPECT_EQ(r.result[0], 0.0);
}

}  // namespace
