// Numeric routines shared by the domain set-up and the integrators. Their orders of
// operations are fixed: they decide the last bits of the results.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace qt {

// Euclidean length of n entries by the scaled sum of squares, entries in order.
inline double scaledNorm(const double* v, int n) {
  double scale = 3.312168642111238e-170;
  double acc = 0.0;
  for (int k = 0; k < n; ++k) {
    const double a = std::fabs(v[k]);
    if (a > scale) {
      const double t = scale / a;
      acc = (t * acc) * t + 1.0;
      scale = a;
    } else {
      const double t = a / scale;
      acc = acc + t * t;
    }
  }
  return scale * std::sqrt(acc);
}

// Length of a 3-vector, components in order x, y, z.
inline double norm3(const double v[3]) { return scaledNorm(v, 3); }

// Length of a 2-vector with the same scaled sum.
inline double norm2Scaled(double x0, double x1) {
  const double v[2] = {x0, x1};
  return scaledNorm(v, 2);
}

// Minimum / maximum of n entries spaced by stride, NaN entries skipped: the scan starts at
// the first non-NaN entry and replaces only on strictly smaller / larger. All NaN: the first
// entry. No entries (n <= 0): NaN, the value of an undefined result; v is not read.
template <class Better>
inline double nanExtreme(const double* v, int32_t n, int32_t stride, Better better) {
  if (n <= 0) return std::nan("");
  int32_t k = 0;
  while (k < n && std::isnan(v[k * stride])) ++k;
  if (k == n) return v[0];
  double m = v[k * stride];
  for (++k; k < n; ++k) {
    if (better(v[k * stride], m)) m = v[k * stride];
  }
  return m;
}
inline double nanMin(const double* v, int32_t n, int32_t stride = 1) {
  return nanExtreme(v, n, stride, [](double a, double b) { return a < b; });
}
inline double nanMax(const double* v, int32_t n, int32_t stride = 1) {
  return nanExtreme(v, n, stride, [](double a, double b) { return a > b; });
}

// Smaller / larger of two scalars; a NaN operand is ignored.
inline double min2(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}
inline double max2(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b > a ? b : a;
}

// 1-based index of the first entry equal to value (0 when none).
inline int32_t findFirstEqual(const double* v, int32_t n, double value, int32_t stride = 1) {
  for (int32_t k = 0; k < n; ++k) {
    if (v[k * stride] == value) return k + 1;
  }
  return 0;
}

// Ascending 1-based indices of the true entries; returns their number.
inline int32_t findAll(const bool* mask, int32_t n, double* indices) {
  int32_t count = 0;
  for (int32_t k = 0; k < n; ++k) {
    if (mask[k]) indices[count++] = static_cast<double>(k + 1);
  }
  return count;
}

// Column sums of an n x 3 column-major array, rows added in order from the first row on
// (no rows: 0). Starting from the first entry rather than from 0 keeps a column of -0.0
// summing to -0.0, whose sign the quotients taken of the sums carry on.
inline void columnSums3(const double* a, int32_t n, double sums[3]) {
  for (int c = 0; c < 3; ++c) {
    double s = 0.0;
    if (n > 0) {
      s = a[n * c];
      for (int32_t i = 1; i < n; ++i) s += a[i + n * c];
    }
    sums[c] = s;
  }
}

// trunc(x) as a count for sizes and loop bounds: NaN and values below 1 give 0, values
// beyond the int32 range give its maximum (a plain conversion of those would be undefined).
inline int32_t truncToCount(double x) {
  if (!(x >= 1.0)) return 0;
  if (x >= 2147483647.0) return 2147483647;
  return static_cast<int32_t>(x);
}

// ---- whole powers with the bits of std::pow ----------------------------------------------
// std::pow(x, k) for a small whole k fixes bits of the results, and the library's general
// exp(k log x) is the costliest step of a small ion's flight. glibc's pow (since 2.28; the
// older one was correctly rounded) computes exp(k log x) and rounds once at the end; its
// source bounds the error before that rounding by the exp's 0.009 ulp (0.011 without fused
// multiply-add: 0.509 and 0.511 ulp with the rounding) plus the log's relative error
// (1.3 2^-68, 1.5 2^-68 without fused multiply-add) times |k log x| 2^53 ulp. Where the exact
// power lies closer to a double than 0.5 ulp less that bound, that double is the only one pow
// can return. powerOf computes the power in double-double (products with their exact
// rounding errors, which a fused multiply-add gives; relative error below 2^-95), returns
// that double when it is close enough and leaves every other case to std::pow: about one in
// twelve, every argument outside (2^-120, 2^120), and every call on a CPU without fused
// multiply-add or with another library than glibc.
#if defined(__GLIBC__) && defined(__x86_64__)
#define QT_EXACT_POWER 1
#else
#define QT_EXACT_POWER 0
#endif

namespace exact_power {

// How close (in ulp) the exact x^k, x in (2^-120, 2^120), must be to a double for that double
// to be pow's: 0.5 less the bound above at its largest there (|k log x| <= k 120 ln 2) without
// fused multiply-add, less 0.005 ulp more. The bound is 0.0224 ulp for the cube (0.47 left)
// and 0.0262, 0.0300, 0.0338 ulp for k = 4, 5, 6 (0.46 for all three). Measured on 10^8
// random cubes, pow's error before its rounding reached 0.008 ulp.
constexpr double closeUlps(int k) { return k <= 3 ? 0.47 : 0.46; }

// The double nearest hi + lo when the exact sum is closer than `limit` ulp to it, else 0 (and
// 0 for a power of two, whose neighbours lie at different distances).
inline double closeRounding(double hi, double lo, double limit) {
  const double s = hi + lo;
  const double residual = (hi - s) + lo;  // hi - s is exact: s is within a few ulp of hi
  uint64_t bits;
  std::memcpy(&bits, &s, sizeof bits);
  const uint64_t exponent = (bits >> 52) & 0x7ff;
  if ((bits & 0x000fffffffffffffULL) == 0 || exponent <= 53 || exponent == 0x7ff) return 0.0;
  const uint64_t ulp_bits = (exponent - 52) << 52;
  double ulp;
  std::memcpy(&ulp, &ulp_bits, sizeof ulp);
  return std::fabs(residual) <= limit * ulp ? s : 0.0;
}

#if QT_EXACT_POWER
// x^k as hi + lo: each product's rounding error, fma(a, b, -a b), is exact.
template <int K>
__attribute__((target("fma"))) double closePowerFma(double x) {
  double hi = x, lo = 0.0;
  for (int k = 1; k < K; ++k) {
    const double p = hi * x;
    const double e = __builtin_fma(hi, x, -p);
    lo = __builtin_fma(lo, x, e);
    hi = p;
  }
  return closeRounding(hi, lo, closeUlps(K));
}

inline bool haveFma() {
  static const bool fma = __builtin_cpu_supports("fma");
  return fma;
}
#endif

}  // namespace exact_power

// std::pow(x, K), bit for bit, for K = 2 .. 6.
template <int K>
inline double powerOf(double x) {
  static_assert(K >= 2 && K <= 6, "whole powers 2 to 6");
#if QT_EXACT_POWER
  if (x > 0x1p-120 && x < 0x1p120 && exact_power::haveFma()) {
    const double s = exact_power::closePowerFma<K>(x);
    if (s != 0.0) return s;
  }
#endif
  return std::pow(x, static_cast<double>(K));
}

}  // namespace qt
