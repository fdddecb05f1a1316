// Numeric routines shared by the domain set-up and the integrators. Their orders of
// operations are fixed: they decide the last bits of the results.
#pragma once

#include <cmath>
#include <cstdint>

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

}  // namespace qt
