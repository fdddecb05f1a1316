/*
 * Reduces two problems on three-entry vectors to scalar arithmetic, keeping no state between
 * calls. The angle depends on the ranks of the two inputs alone, so their directions never enter
 * it. The least-squares solve reflects a onto its first axis, applies the same reflection to b and
 * divides the leading entries.
 */
#include "trajectory/numerics.h"

#include <cmath>

#include "numeric/numeric.h"

namespace qt::traj {
namespace {

constexpr double kEps = 2.220446049250313e-16;
constexpr double kSafeMin = 1.0020841800044864e-292;  // smallest |beta| used unscaled
constexpr double kSafeMinInv = 9.9792015476736e+291;

// The one-row singular value decomposition: the left singular vector is one entry of
// magnitude 1 and the singular value the row's length. Non-finite rows give NaN, rank 0.
struct RowSvd {
  double q;
  int rank;
};

RowSvd rowSvd(const double r[3]) {
  if (!(std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]))) {
    return {std::nan(""), 0};
  }
  const double sigma = norm3(r);
  // Strict, so a zero row (0 > 0) and a length overflowed to infinity both get rank 0.
  return {1.0, sigma > (sigma * 3.0) * kEps ? 1 : 0};
}

}  // namespace

double subspaceAngle(const double a[3], const double b[3]) {
  const RowSvd sa = rowSvd(a);
  RowSvd sb = rowSvd(b);
  if (sa.rank >= 1 && sb.rank >= 1) sb.q = sb.q - (sb.q * sa.q) * sa.q;
  // Also replaces the NaN of a non-finite b, so asin never sees it.
  if (sb.rank < 1) sb.q = 0.0;
  const double s = std::fabs(sb.q);
  return std::asin(s < 1.0 ? s : 1.0);
}

double lsqScalar(const double a[3], const double b[3]) {
  double alpha = a[0];
  double v1 = a[1];
  double v2 = a[2];
  double xn = norm2Scaled(v1, v2);
  double tau = 0.0;
  double r = alpha;
  if (xn != 0.0) {
    double beta = std::hypot(alpha, xn);
    // Taking the sign opposite to alpha keeps alpha - beta from cancelling.
    if (alpha >= 0.0) beta = -beta;
    if (std::fabs(beta) < kSafeMin) {
      int count = 0;
      do {
        v1 *= kSafeMinInv;
        v2 *= kSafeMinInv;
        beta *= kSafeMinInv;
        alpha *= kSafeMinInv;
        ++count;
      } while (std::fabs(beta) < kSafeMin);
      xn = norm2Scaled(v1, v2);
      beta = std::hypot(alpha, xn);
      if (alpha >= 0.0) beta = -beta;
      tau = (beta - alpha) / beta;
      const double scale = 1.0 / (alpha - beta);
      v1 *= scale;
      v2 *= scale;
      for (int k = 0; k < count; ++k) beta *= kSafeMin;
    } else {
      tau = (beta - alpha) / beta;
      const double scale = 1.0 / (alpha - beta);
      v1 *= scale;
      v2 *= scale;
    }
    r = beta;
  }
  const bool fullRank = (std::fabs(r) * 3.0) * kEps < std::fabs(r);
  double b1 = b[0];
  // For a = (3, 4, 0), b = (6, 8, 0): beta = -5, tau = 1.6, v1 = 0.5, t = 16, b1 = -10, result 2.
  if (tau != 0.0) {
    const double t = ((b[0] + v1 * b[1]) + v2 * b[2]) * tau;
    if (t != 0.0) b1 = b[0] - t;
  }
  return fullRank ? b1 / r : 0.0;
}

}  // namespace qt::traj
