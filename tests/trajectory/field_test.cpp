#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "fixture.h"
#include "trajectory/numerics.h"

namespace {

using qt::traj::LoopField;
using qt::traj::MatrixField;
using qt::traj::Vec3;
using qt::traj::testing::Charge;
using qt::traj::testing::Ion;
using qt::traj::testing::ulpDistance;

const std::vector<qt::traj::testing::Atom> kOneAtom = {{0, 0, 0, 1.0}};

void expectClose(const Vec3& got, const Vec3& want, double rel, const char* what) {
  const double scale = std::fmax(std::fabs(want[0]), std::fmax(std::fabs(want[1]), std::fabs(want[2])));
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], rel * scale) << what << " component " << k;
}

TEST(Field, OneChargeByHand) {
  Ion ion(kOneAtom, {{0, 0, 0, 2.0}});
  LoopField loop(ion.context, ion.shared);
  MatrixField matrix(ion.context, ion.shared, ion.scratch);
  const double g = ion.shared.Force_const;
  const Vec3 p{3e-10, 4e-10, 0.0};  // |p| = 5e-10
  // E = q (p - c) / |p - c|^3; the matrix form takes the difference the other way round.
  const Vec3 e{2.0 * 3e-10 / 1.25e-28, 2.0 * 4e-10 / 1.25e-28, 0.0};
  expectClose(loop.fieldAt(p), e, 1e-15, "loop field");
  expectClose(matrix.fieldAt(p), {-e[0], -e[1], -e[2]}, 1e-15, "matrix field");
  // a = g q^2 (c - p) / |c - p|^6, drawn towards the charge.
  const Vec3 a{g * 4.0 * -3e-10 / 1.5625e-56, g * 4.0 * -4e-10 / 1.5625e-56, 0.0};
  expectClose(loop.accelAt(p), a, 1e-15, "loop closed form");
  expectClose(loop.accelTwoPass(p), a, 1e-15, "loop two-pass form");
  expectClose(matrix.accelAt(p), a, 1e-15, "matrix form");
}

TEST(Field, TwoChargesByHand) {
  // Charges at (-s, 0, 0) and (s, 0, 0), the point on the y axis.
  const double s = 1e-10;
  const double y = 2e-10;
  const double r2 = s * s + y * y;
  struct Case {
    const char* what;
    double q2;
    Vec3 field;
    Vec3 accel;  // per unit Force_const
  } cases[] = {
      {"like charges", 1.0, {0.0, 2.0 * y / std::pow(r2, 1.5), 0.0},
       {0.0, (2.0 * y * s * s - 4.0 * y * y * y) / std::pow(r2, 4.0), 0.0}},
      {"opposite charges", -1.0, {2.0 * s / std::pow(r2, 1.5), 0.0, 0.0},
       {0.0, -6.0 * s * s * y / std::pow(r2, 4.0), 0.0}},
  };
  for (const Case& c : cases) {
    Ion ion(kOneAtom, {{-1, 0, 0, 1.0}, {1, 0, 0, c.q2}});
    LoopField loop(ion.context, ion.shared);
    MatrixField matrix(ion.context, ion.shared, ion.scratch);
    const double g = ion.shared.Force_const;
    const Vec3 p{0.0, y, 0.0};
    const Vec3 a{g * c.accel[0], g * c.accel[1], g * c.accel[2]};
    expectClose(loop.fieldAt(p), c.field, 1e-15, c.what);
    expectClose(loop.accelAt(p), a, 1e-14, c.what);
    expectClose(matrix.accelAt(p), a, 1e-14, c.what);
    const Vec3 me = matrix.fieldAt(p);
    EXPECT_NEAR(qt::traj::squaredLength(me), qt::traj::squaredLength(c.field),
                1e-15 * qt::traj::squaredLength(c.field));
  }
}

TEST(Field, AccelerationIsMinusTheGradientOfThePolarizationEnergy) {
  // Energy per unit mass -(g/4)|E|^2, so a = (g/4) grad |E|^2, by central differences.
  Ion ion(kOneAtom, {{0.4, -1.1, 0.3, 0.7}, {-1.3, 0.2, 0.9, -0.4}, {0.8, 1.0, -1.2, 1.1}, {0, 0, 0, 0.5}});
  const double g = ion.shared.Force_const;
  LoopField loop(ion.context, ion.shared);
  MatrixField matrix(ion.context, ion.shared, ion.scratch);
  const double h = 1e-15;
  for (const Vec3& p : {Vec3{3e-10, 2e-10, -1e-10}, Vec3{-4e-10, 1e-10, 5e-10}, Vec3{1e-10, -6e-10, 2e-10}}) {
    Vec3 grad;
    for (int k = 0; k < 3; ++k) {
      Vec3 up = p;
      Vec3 down = p;
      up[k] += h;
      down[k] -= h;
      grad[k] = (g / 4.0) * (qt::traj::squaredLength(loop.fieldAt(up)) -
                             qt::traj::squaredLength(loop.fieldAt(down))) / (2.0 * h);
    }
    expectClose(loop.accelAt(p), grad, 1e-8, "loop form");
    expectClose(matrix.accelAt(p), grad, 1e-8, "matrix form");
  }
}

TEST(Field, OneChargeClosedFormMatchesTheTwoPassForm) {
  Ion ion(kOneAtom, {{0.3, -0.2, 0.1, 1.0}});
  LoopField loop(ion.context, ion.shared);
  long long worst = 0;
  for (int i = 0; i < 200; ++i) {
    const Vec3 p{(i % 7 - 3) * 1.3e-10, (i % 11 - 5) * 0.9e-10 + 1e-11, (i % 5 - 2) * 2.1e-10};
    const Vec3 closed = loop.accelOneCharge(p);
    const Vec3 two_pass = loop.accelTwoPass(p);
    for (int k = 0; k < 3; ++k) {
      if (closed[k] == 0.0 || two_pass[k] == 0.0) continue;
      worst = std::max(worst, ulpDistance(closed[k], two_pass[k]));
    }
  }
  EXPECT_LE(worst, 16) << "the two forms differ only in the last bits";
}

TEST(Field, MatrixFormMatchesTheLoopFormToTheLastBits) {
  Ion ion(kOneAtom, {{0.4, -1.1, 0.3, 0.7}, {-1.3, 0.2, 0.9, 0.4}, {0.8, 1.0, -1.2, 1.1}, {0, 0.5, 0, 0.5}});
  LoopField loop(ion.context, ion.shared);
  MatrixField matrix(ion.context, ion.shared, ion.scratch);
  for (int i = 0; i < 100; ++i) {
    const Vec3 p{(i % 7 - 3) * 1.9e-10, (i % 11 - 5) * 1.1e-10 + 1e-11, (i % 5 - 2) * 2.3e-10};
    expectClose(matrix.accelAt(p), loop.accelAt(p), 1e-13, "acceleration");
    const double e2 = qt::traj::squaredLength(loop.fieldAt(p));
    EXPECT_NEAR(qt::traj::squaredLength(matrix.fieldAt(p)), e2, 1e-14 * e2);
  }
}

TEST(Field, StepCutsNearStrongCharges) {
  // dt and the squared charges are chosen so that dt / q^2 and dt * (1 / q^2) differ.
  const double dt = 1e-13;
  const double q = 1.6;
  const double by_division = (dt / (q * q)) * 2.0;
  const double by_reciprocal = qt::traj::divByReciprocal(dt, q * q) * 2.0;
  ASSERT_NE(by_division, by_reciprocal);
  const Vec3 near{4.6e-10, 0.0, 0.0};  // within 4.7 units of the charge at the origin
  const Vec3 far{4.8e-10, 0.0, 0.0};

  Ion one(kOneAtom, {{0, 0, 0, q}});
  EXPECT_EQ(LoopField(one.context, one.shared).reduceNearStrong(dt, near), by_division);
  EXPECT_EQ(LoopField(one.context, one.shared).reduceNearStrong(dt, far), dt);

  Ion two(kOneAtom, {{0, 0, 0, q}, {30, 0, 0, 1.0}});
  EXPECT_EQ(LoopField(two.context, two.shared).reduceNearStrong(dt, near), by_reciprocal);

  Ion four(kOneAtom, {{0, 0, 0, q}, {30, 0, 0, 1.0}, {0, 30, 0, 1.0}, {0, 0, 30, 1.0}});
  MatrixField matrix(four.context, four.shared, four.scratch);
  EXPECT_EQ(matrix.reduceNearStrong(dt, near), by_division);
  EXPECT_EQ(matrix.reduceNearStrong(dt, far), dt);

  // Two strong charges both near: the cuts apply one after the other.
  Ion pair(kOneAtom, {{0, 0, 0, q}, {1, 0, 0, -2.0}, {0, 30, 0, 1.0}, {0, 0, 30, 1.0}});
  MatrixField both(pair.context, pair.shared, pair.scratch);
  EXPECT_EQ(both.reduceNearStrong(dt, near), ((by_division / 4.0) * 2.0));

  // An empty list cuts nothing.
  const qt::Matrix empty = qt::traj::testing::makeArray(0, 0, {});
  four.shared.strong_charge_idx = &empty;
  EXPECT_EQ(MatrixField(four.context, four.shared, four.scratch).reduceNearStrong(dt, near), dt);
}

// The vector kernel of the matrix form, single, paired and with four points, gives the plain
// loops' bits: field and acceleration on random ions of every length about a vector's width
// (the tail), at points far, near, on a charge and not a number, with charges of both signs
// and zero. The paired and four-point forms are checked on both kernels: each point as alone,
// whatever its partners.
TEST(Field, MatrixKernelsAgreeBitForBit) {
  using qt::traj::MatrixKernel;
  const bool avx2 = qt::traj::bestMatrixKernel() == MatrixKernel::Avx2;
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> coord(-12.0, 12.0), charge(-1.0, 1.0);
  // The same bits, or both not a number (a NaN's payload is no result).
  auto same = [](const Vec3& a, const Vec3& b) {
    for (int k = 0; k < 3; ++k)
      if (!(std::isnan(a[k]) && std::isnan(b[k])) && std::memcmp(&a[k], &b[k], sizeof(double)) != 0) return false;
    return true;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Random ions, and ions of charges in opposite pairs about the origin, where the field is
  // exactly zero and the force sum's projections are zeros of either sign.
  struct Case {
    int n;
    bool pairs;
  };
  std::vector<Case> cases;
  for (int n : {1, 2, 3, 4, 5, 7, 8, 9, 13, 16, 17, 64, 65, 67, 68, 69, 131, 132, 133, 135, 1231})
    cases.push_back({n, false});
  for (int n : {8, 10, 132}) cases.push_back({n, true});
  for (const auto [n, pairs] : cases) {
    std::vector<Charge> charges(n);
    for (int i = 0; i < n; ++i) {
      charges[i] = {coord(gen), coord(gen), coord(gen), charge(gen)};
      if (pairs && i % 2 == 1) charges[i] = {-charges[i - 1].x, -charges[i - 1].y, -charges[i - 1].z, charges[i - 1].q};
    }
    if (!pairs) charges[0].q = 0.0;
    Ion ion(kOneAtom, charges);
    // Each field its own scratch, as each thread has.
    qt::TrajectoryScratch scratch[2];
    for (qt::TrajectoryScratch& s : scratch) qt::sizeTrajectoryScratch(ion.shared, s);
    MatrixField plain(ion.context, ion.shared, scratch[0], MatrixKernel::Plain);
    MatrixField vector(ion.context, ion.shared, scratch[1], avx2 ? MatrixKernel::Avx2 : MatrixKernel::Plain);
    const Charge& last = charges[n - 1];
    std::vector<Vec3> points = {{1e-10 * last.x, 1e-10 * last.y, 1e-10 * last.z},  // on a charge
                                {1e-10 * charges[0].x + 1e-14, 1e-10 * charges[0].y, 1e-10 * charges[0].z},
                                {nan, 0.0, 0.0},
                                {0.0, 0.0, 0.0}};
    for (int k = 0; k < 30; ++k) points.push_back({3e-10 * coord(gen), 3e-10 * coord(gen), 3e-10 * coord(gen)});
    std::vector<Vec3> field, accel;
    for (const Vec3& p : points) {
      field.push_back(plain.fieldAt(p));
      accel.push_back(plain.accelAt(p));
    }
    for (size_t i = 0; i < points.size(); ++i) {
      if (avx2) {
        EXPECT_TRUE(same(vector.fieldAt(points[i]), field[i])) << n << " charges, field at point " << i;
        EXPECT_TRUE(same(vector.accelAt(points[i]), accel[i])) << n << " charges, acceleration at point " << i;
      }
      // Paired with the next point (the last with itself), on both kernels.
      const size_t j = i + 1 < points.size() ? i + 1 : i;
      for (MatrixField* f : {&plain, &vector}) {
        Vec3 a, b;
        f->accelAt2(points[i], points[j], a, b);
        EXPECT_TRUE(same(a, accel[i]) && same(b, accel[j])) << n << " charges, pair at points " << i << ", " << j;
      }
    }
    // Four points in one pass, on both kernels: every window of four consecutive points,
    // wrapping round (so each point in each lane, beside NaN and on-charge points).
    for (size_t i = 0; i < points.size(); ++i) {
      Vec3 p[4];
      size_t idx[4];
      for (int l = 0; l < 4; ++l) idx[l] = (i + l) % points.size(), p[l] = points[idx[l]];
      for (MatrixField* f : {&plain, &vector}) {
        Vec3 a[4];
        f->accelAt4(p, a);
        for (int l = 0; l < 4; ++l)
          EXPECT_TRUE(same(a[l], accel[idx[l]])) << n << " charges, four from point " << i << ", lane " << l;
      }
    }
    // The outputs may be the inputs.
    Vec3 x = points[3], y = points[4];
    vector.accelAt2(x, y, x, y);
    EXPECT_TRUE(same(x, accel[3]) && same(y, accel[4])) << n << " charges, pair written over its points";
    Vec3 four[4] = {points[5], points[0], points[2], points[5]};
    vector.accelAt4(four, four);
    EXPECT_TRUE(same(four[0], accel[5]) && same(four[1], accel[0]) && same(four[2], accel[2]) &&
                same(four[3], accel[5]))
        << n << " charges, four written over their points";
  }
  if (!avx2) GTEST_SKIP() << "no AVX2 on this CPU: the portable kernel only";
}

}  // namespace
