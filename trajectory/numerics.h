// Small numeric routines of the integrators whose edge behaviour the results depend on.
#pragma once

namespace qt::traj {

// Angle between the spaces spanned by the one-row matrices a and b: 0 when both are
// non-zero and finite, pi/2 when only b is, 0 whenever b is zero or not finite.
double subspaceAngle(const double a[3], const double b[3]);

// The x minimising |a x - b|, by one Householder reflection of a (with the rescaling of
// tiny columns); 0 when a is rank-deficient.
double lsqScalar(const double a[3], const double b[3]);

// x times the reciprocal of q: may differ from x / q in the last bit.
inline double divByReciprocal(double x, double q) {
  const double r = 1.0 / q;
  return x * r;
}

}  // namespace qt::traj
