// The ion's field sum and the polarization acceleration of the probe, in the two evaluation
// forms of the integrators: charge by charge (LoopField) and over the charge difference
// matrix (MatrixField). Each form also carries what else tells the two integrators apart:
// the time-step reduction near strong charges, the escape limit and the one-charge shortcut.
#pragma once

#include <array>

#include "numeric/numeric.h"
#include "trajectory/trajectory.h"

namespace qt::traj {

using Vec3 = std::array<double, 3>;

inline double squaredLength(const Vec3& d) { return (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]; }

// Charge-by-charge form over the n_charged charges.
class LoopField {
 public:
  static constexpr double kEscapeLimit = 5.0;
  static constexpr bool kOneChargeShortcut = true;

  // Velocity-Verlet half step v + (dt/2) a written ((a 0.5) dt) + v; the matrix form halves
  // dt instead, which rounds differently only for a subnormal a.
  static double halfKick(double a, double dt, double v) { return ((a * 0.5) * dt) + v; }

  LoopField(emlrtCTX context, const TrajectoryShared& shared);

  // Field sum at p, differences taken from the charges to the point.
  Vec3 fieldAt(const Vec3& p) const;
  // Acceleration at p: the two-pass form for several charges, the closed form for one.
  // Inline, as the one-charge form is the whole of a small ion's step.
  Vec3 accelAt(const Vec3& p) const { return one_charge_ ? accelOneCharge(p) : accelTwoPass(p); }
  // The accelerations at two points, as accelAt at each (the paired form of MatrixField).
  void accelAt2(const Vec3& xa, const Vec3& xb, Vec3& aa, Vec3& ab) const {
    const Vec3 a = accelAt(xa);
    ab = accelAt(xb);
    aa = a;
  }
  // The two-pass form alone, whatever n_charged says.
  Vec3 accelTwoPass(const Vec3& p) const;
  // The closed form of charge 1 alone: g q^2 d / |d|^6 for the charge in row 1.
  Vec3 accelOneCharge(const Vec3& p) const {
    const Vec3 c = chargePos(0);
    const Vec3 d{c[0] - p[0], c[1] - p[1], c[2] - p[2]};
    const double s = powerOf<3>(1.0 / squaredLength(d));
    return {s * (gq2_ * d[0]), s * (gq2_ * d[1]), s * (gq2_ * d[2])};
  }
  // Time step dt after the cuts of the strong charges near x (has_strong_charge set).
  double reduceNearStrong(double dt, const Vec3& x) const;

 private:
  Vec3 chargePos(int i) const { return {pos_[i], pos_[i + ld_], pos_[i + 2 * ld_]}; }
  emlrtCTX context_;
  const TrajectoryShared& shared_;
  const double* pos_;  // charge_pos_m, column-major
  int ld_;             // its row count
  const double* q_;
  int n_;              // n_charged
  bool one_charge_;    // n_charged <= 1: closed form of charge 1
  double gq2_;         // Force_const q^2 of charge 1 (0 without charges)
};

// How the matrix form computes its per-charge terms. Both give the same bits: the plain loops
// are the reference; the AVX2 kernel does each lane's operations exactly as the scalar code
// (IEEE division and square root are correctly rounded, no fused multiply-add) and adds the
// terms in index order.
enum class MatrixKernel { Plain, Avx2 };
// The fastest kernel this CPU runs (AVX2 when it has it).
MatrixKernel bestMatrixKernel();

// Matrix form over all rows of charge_pos_m. The per-charge differences, reciprocal squared
// distances and weights live in the thread's scratch, sized once.
class MatrixField {
 public:
  static constexpr double kEscapeLimit = 10.0;
  static constexpr bool kOneChargeShortcut = false;

  // Velocity-Verlet half step a (dt 0.5) + v; the end velocity vh + (dt 0.5) a is the same
  // sum with its operands swapped.
  static double halfKick(double a, double dt, double v) { return a * (dt * 0.5) + v; }

  MatrixField(emlrtCTX context, const TrajectoryShared& shared, TrajectoryScratch& scratch,
              MatrixKernel kernel = bestMatrixKernel());

  // Field sum at p, differences taken from the point to the charges.
  Vec3 fieldAt(const Vec3& p);
  Vec3 accelAt(const Vec3& p);
  // The accelerations at two points in one pass over the charges: aa the bits of accelAt(xa),
  // ab those of accelAt(xb), in less time than two calls (the chains of additions of the two
  // points' ordered sums overlap). The outputs may alias the inputs. Nothing is kept between
  // calls: one field serves any number of trajectories of its thread.
  void accelAt2(const Vec3& xa, const Vec3& xb, Vec3& aa, Vec3& ab);
  // The accelerations at four points in one pass over the charges, a[k] the bits of
  // accelAt(p[k]). The AVX2 kernel puts the four points in the lanes of its vectors: each
  // ordered sum is one vector whose lanes are the four points' chains: at 1231 charges one
  // call costs about 1.5 paired calls for twice the points. The outputs may alias the inputs.
  void accelAt4(const Vec3 p[4], Vec3 a[4]);
  double reduceNearStrong(double dt, const Vec3& x) const;

 private:
  // D, inv and t at p; returns E = t'D.
  Vec3 evaluate(const Vec3& p);
  // Scratch of n weights for point k < 2 of the AVX2 kernel (which needs no other scratch).
  double* weights(int k) const { return k == 0 ? h_ : t_; }
  emlrtCTX context_;
  const TrajectoryShared& shared_;
  const double* pos_;
  const double* q_;
  const double* ones_;
  int n_;
  double half_g_;  // Force_const / 2, once per call
  bool avx2_;
  double* diff_;   // n x 3 (plain kernel), or the four points' weights n x 4, by charge (AVX2)
  double* inv_;    // n
  double* t_;      // n
  double* h_;      // n
};

}  // namespace qt::traj
