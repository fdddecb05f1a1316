// The push-out search: each extreme charged atom's search point walks outward along its
// axis in whole units until the charges' field there has become weak.
#include <cmath>

#include "arrays/matrix.h"
#include "geometry/domain_steps.h"
#include "host/host.h"

namespace qt {

namespace {

constexpr double kStartOffset = 10.0;
constexpr double kOffsetStep = 1.0;
constexpr double kLevelThreshold = 0.005;
constexpr double kOffsetLimit = 85.0;
constexpr double kLengthFactor = 1e-10;  // coordinate units to metres

}  // namespace

double fieldLevel(const double p[3], const Matrix& charge_pos_m,
                  const Matrix& charge_q, const Matrix& charge_ones,
                  double Kappa) {
  // E = sum_i q_i (r_i - p) / |r_i - p|^3, the charges taken in list order.
  const int32_t n = numel(charge_ones);
  double e[3] = {0.0, 0.0, 0.0};
  for (int32_t i = 0; i < n; ++i) {
    double r[3];
    for (int c = 0; c < 3; ++c) {
      r[c] = at(charge_pos_m, i, c) - kLengthFactor * (p[c] * charge_ones.data()[i]);
    }
    const double s = (r[0] * r[0] + r[1] * r[1]) + r[2] * r[2];
    const double a = 1.0 / s;
    const double b = std::sqrt(a);
    const double w = (b * a) * charge_q.data()[i];
    for (int c = 0; c < 3; ++c) e[c] += w * r[c];
  }
  return ((e[0] * e[0] + e[1] * e[1]) + e[2] * e[2]) * Kappa;
}

void pushOutSearch(emlrtCTX context, const double P0[6][3], const Matrix& charge_pos_m,
                   const Matrix& charge_q, const Matrix& charge_ones,
                   double Kappa, double P[6][3]) {
  for (int j = 0; j < 6; ++j) {
    for (int c = 0; c < 3; ++c) P[j][c] = P0[j][c];
  }
  for (int j = 0; j < 6; ++j) {
    const int axis = j % 3;
    const bool outward = j >= 3;
    double offset = kStartOffset;
    bool walking = true;
    while (walking) {
      // Always from the starting point, never from the previous position.
      P[j][axis] = outward ? offset + P0[j][axis] : P0[j][axis] - offset;
      const bool strong = fieldLevel(P[j], charge_pos_m, charge_q, charge_ones, Kappa) > kLevelThreshold;
      if (strong) offset = offset + kOffsetStep;
      walking = strong && offset <= kOffsetLimit;
      host::pollInterrupt(context);
    }
    host::pollInterrupt(context);
  }
}

}  // namespace qt
