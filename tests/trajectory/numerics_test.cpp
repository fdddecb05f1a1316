#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "numeric/numeric.h"
#include "trajectory/numerics.h"

namespace {

using qt::traj::divByReciprocal;
using qt::traj::lsqScalar;
using qt::traj::subspaceAngle;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kHalfPi = 1.5707963267948966;

struct AngleCase {
  const char* what;
  double a[3];
  double b[3];
  double theta;
};

TEST(SubspaceAngle, DependsOnlyOnWhichRowsAreNonZeroAndFinite) {
  const AngleCase cases[] = {
      {"two non-parallel vectors", {1, 0, 0}, {0, 1, 0}, 0.0},
      {"opposite vectors", {1, 2, 3}, {-1, -2, -3}, 0.0},
      {"zero a", {0, 0, 0}, {0.3, -0.4, 0.5}, kHalfPi},
      {"infinite a", {kInf, 0, 0}, {1, 1, 1}, kHalfPi},
      {"NaN a", {kNaN, 1, 0}, {1, 1, 1}, kHalfPi},
      {"zero b", {1, 2, 3}, {0, 0, 0}, 0.0},
      {"NaN b", {1, 2, 3}, {0, kNaN, 0}, 0.0},
      {"both zero", {0, 0, 0}, {0, 0, 0}, 0.0},
      {"tiny rows still have rank 1", {1e-300, 0, 0}, {0, 0, 4e-310}, 0.0},
      {"tiny b against zero a", {0, 0, 0}, {0, 0, 4e-310}, kHalfPi},
  };
  for (const AngleCase& c : cases) EXPECT_EQ(subspaceAngle(c.a, c.b), c.theta) << c.what;
}

TEST(LsqScalar, EdgeCases) {
  const double zero[3] = {0, 0, 0};
  const double b[3] = {3, 5, 7};
  EXPECT_EQ(lsqScalar(zero, b), 0.0) << "rank-deficient column";

  // Parallel to the first axis: no reflection, the plain quotient.
  const double axis[3] = {3.0, 0, 0};
  EXPECT_EQ(lsqScalar(axis, b), 1.0);
  const double neg_axis[3] = {-7.0, 0, 0};
  EXPECT_EQ(lsqScalar(neg_axis, b), 3.0 / -7.0);
}

TEST(LsqScalar, IsTheLeastSquaresQuotientAtEveryScale) {
  // a = s (1, 2, 2), b = s (3, 4, 5): x = (a.b) / (a.a) = 21 / 9 for every scale s, including
  // columns so small that the reflection has to rescale them first.
  for (double s : {1.0, -3.5, 1e-150, 1e-295, 3e-300, 1e-305, 1e200}) {
    const double a[3] = {s * 1, s * 2, s * 2};
    const double b[3] = {s * 3, s * 4, s * 5};
    EXPECT_NEAR(lsqScalar(a, b), 21.0 / 9.0, 4e-15) << "scale " << s;
  }
  // A negative first entry and a b off the column.
  const double a[3] = {-2.0, 1.0, 0.5};
  const double b[3] = {1.0, -4.0, 8.0};
  const double expected = (-2.0 * 1.0 + 1.0 * -4.0 + 0.5 * 8.0) / (4.0 + 1.0 + 0.25);
  EXPECT_NEAR(lsqScalar(a, b), expected, 1e-15);
}

TEST(DivByReciprocal, MultipliesByTheReciprocal) {
  // 1/7 rounds, so x * (1/7) and x / 7 differ in the last bit for this x.
  const double x = 0.1;
  EXPECT_EQ(divByReciprocal(x, 7.0), x * (1.0 / 7.0));
  EXPECT_NE(divByReciprocal(x, 7.0), x / 7.0);
  EXPECT_TRUE(std::isinf(divByReciprocal(1.0, 0.0)));
  EXPECT_TRUE(std::isnan(divByReciprocal(0.0, 0.0)));
}

}  // namespace

// powerOf is std::pow(x, K) bit for bit: the double-double path answers only where pow
// cannot round otherwise and hands every other argument to pow.
template <int K>
void expectPowerOfIsPow(const std::vector<double>& xs) {
  for (double x : xs) {
    const double fast = qt::powerOf<K>(x);
    const double reference = std::pow(x, static_cast<double>(K));
    uint64_t a, b;
    std::memcpy(&a, &fast, sizeof a);
    std::memcpy(&b, &reference, sizeof b);
    ASSERT_EQ(a, b) << "K " << K << " x " << std::hexfloat << x;
  }
}

TEST(PowerOf, IsPowBitForBit) {
  std::vector<double> xs = {0.0, -0.0, 1.0, 2.0, 3.0, 0.5, 5.0, -2.5, -1e17, kNaN, kInf, -kInf,
                            4.9e-324, 2.2250738585072014e-308, 0x1p-120, 0x1p120, 0x1.0000000000001p-120,
                            0x1.fffffffffffffp119, 1e300, 1e-300, 0x1.fffffffffffffp0, 0x1.0000000000001p0};
  std::mt19937_64 gen(17);
  // Whole range of the double-double path and beyond it; the ranges the kernel uses
  // (1/r^2 in m^-2, speeds and strengths of order 1).
  const double ranges[][2] = {{-95.0, 95.0}, {36.0, 47.0}, {-7.0, 1.7}};
  for (const auto& r : ranges) {
    std::uniform_real_distribution<double> logx(r[0], r[1]);
    for (int i = 0; i < 200000; ++i) xs.push_back(std::exp(logx(gen)));
  }
  expectPowerOfIsPow<2>(xs);
  expectPowerOfIsPow<3>(xs);
  expectPowerOfIsPow<4>(xs);
  expectPowerOfIsPow<5>(xs);
  expectPowerOfIsPow<6>(xs);
}

#if QT_EXACT_POWER
// The arguments whose powers powerOf takes from the double-double alone only because of pow's
// error bound: the exact power between 0.40 ulp and the limit away from a double, where a pow
// rounding less well than its bound says would return the other neighbour.
template <int K>
std::vector<double> nearTheLimit(int wanted) {
  std::mt19937_64 gen(100 + K);
  std::uniform_real_distribution<double> log2x(-119.0, 119.0);
  std::vector<double> xs;
  while (static_cast<int>(xs.size()) < wanted) {
    const double x = std::exp2(log2x(gen));
    double hi = x, lo = 0.0;
    for (int k = 1; k < K; ++k) {
      const double p = hi * x;
      const double e = std::fma(hi, x, -p);
      lo = std::fma(lo, x, e);
      hi = p;
    }
    const double s = hi + lo;
    const double off = std::fabs((hi - s) + lo) / (std::nextafter(s, kInf) - s);
    if (off > 0.40 && off <= qt::exact_power::closeUlps(K)) xs.push_back(x);
  }
  return xs;
}

TEST(PowerOf, IsPowNearTheCloseLimit) {
  expectPowerOfIsPow<3>(nearTheLimit<3>(50000));
  expectPowerOfIsPow<4>(nearTheLimit<4>(50000));
  expectPowerOfIsPow<5>(nearTheLimit<5>(50000));
  expectPowerOfIsPow<6>(nearTheLimit<6>(50000));
}
#endif
