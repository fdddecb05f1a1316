#include "trajectory/field.h"

#include <cmath>

#include "hostless/host.h"
#include "runtime/emx.h"
#include "trajectory/numerics.h"

namespace qt::traj {
namespace {

// Closer than 4.7 coordinate units (the squared distance in metres, scaled to units).
bool nearCharge(const Vec3& d) { return squaredLength(d) * 1e20 < 22.09; }

// Number of entries of the strong-charge list: its length unless it is empty.
int strongCount(const emxArray_real_T* list) {
  if (list == nullptr || rows(list) == 0 || cols(list) == 0) return 0;
  return rows(list) > 1 ? rows(list) : 1;
}

// The cut of every listed strong charge near x, one after the other; divide(dt, q^2).
template <class Divide>
double reduceNearStrongList(emlrtCTX context, const TrajectoryShared& shared, double dt,
                            const Vec3& x, Divide divide) {
  const emxArray_real_T* list = shared.strong_charge_idx;
  const emxArray_real_T* pos = shared.charge_pos_m;
  const int count = strongCount(list);
  for (int j = 0; j < count; ++j) {
    host::pollInterrupt(context);
    const int i = static_cast<int>(std::trunc(list->data[j])) - 1;
    const Vec3 d{at(pos, i, 0) - x[0], at(pos, i, 1) - x[1], at(pos, i, 2) - x[2]};
    if (nearCharge(d)) {
      const double q = shared.charge_q->data[i];
      dt = divide(dt, q * q) * 2.0;
    }
  }
  return dt;
}

}  // namespace

// ---- loop form -------------------------------------------------------------------------

LoopField::LoopField(emlrtCTX context, const TrajectoryShared& shared)
    : context_(context),
      shared_(shared),
      pos_(shared.charge_pos_m->data),
      ld_(rows(shared.charge_pos_m)),
      q_(shared.charge_q->data),
      n_(static_cast<int>(std::trunc(shared.n_charged))),
      one_charge_(!(shared.n_charged > 1.0)) {}

Vec3 LoopField::fieldAt(const Vec3& p) const {
  Vec3 e{0.0, 0.0, 0.0};
  for (int i = 0; i < n_; ++i) {
    host::pollInterrupt(context_);
    const Vec3 c = chargePos(i);
    const Vec3 d{p[0] - c[0], p[1] - c[1], p[2] - c[2]};
    const double w = 1.0 / std::pow(squaredLength(d), 1.5);
    for (int k = 0; k < 3; ++k) e[k] = e[k] + (q_[i] * d[k]) * w;
  }
  return e;
}

Vec3 LoopField::accelAt(const Vec3& p) const {
  return one_charge_ ? accelOneCharge(p) : accelTwoPass(p);
}

Vec3 LoopField::accelTwoPass(const Vec3& p) const {
  // (g/2)(E.grad)E of the field with the difference running from the point to the charge.
  Vec3 e{0.0, 0.0, 0.0};
  double cn = 0.0;
  for (int i = 0; i < n_; ++i) {
    host::pollInterrupt(context_);
    const Vec3 c = chargePos(i);
    const Vec3 d{c[0] - p[0], c[1] - p[1], c[2] - p[2]};
    const double t = (1.0 / std::pow(squaredLength(d), 1.5)) * q_[i];
    cn = cn + t;
    for (int k = 0; k < 3; ++k) e[k] = e[k] + t * d[k];
  }
  Vec3 s{0.0, 0.0, 0.0};
  for (int i = 0; i < n_; ++i) {
    host::pollInterrupt(context_);
    const Vec3 c = chargePos(i);
    const Vec3 d{c[0] - p[0], c[1] - p[1], c[2] - p[2]};
    const double f =
        (((e[1] * d[1] + e[0] * d[0]) + e[2] * d[2]) * q_[i]) * (1.0 / std::pow(squaredLength(d), 2.5));
    for (int k = 0; k < 3; ++k) s[k] = d[k] * f + s[k];
  }
  const double g = shared_.Force_const;
  Vec3 a;
  for (int k = 0; k < 3; ++k) a[k] = ((s[k] * 3.0) * g - (e[k] * cn) * g) / 2.0;
  return a;
}

Vec3 LoopField::accelOneCharge(const Vec3& p) const {
  // g q^2 d / |d|^6 for the charge in row 1.
  const Vec3 c = chargePos(0);
  const Vec3 d{c[0] - p[0], c[1] - p[1], c[2] - p[2]};
  const double s = std::pow(1.0 / squaredLength(d), 3.0);
  const double gq2 = shared_.Force_const * shared_.charge_sq->data[0];
  return {s * (gq2 * d[0]), s * (gq2 * d[1]), s * (gq2 * d[2])};
}

double LoopField::reduceNearStrong(double dt, const Vec3& x) const {
  if (shared_.n_charged == 1.0) {
    const Vec3 c = chargePos(0);
    const Vec3 d{c[0] - x[0], c[1] - x[1], c[2] - x[2]};
    if (nearCharge(d)) dt = (dt / (q_[0] * q_[0])) * 2.0;
    return dt;
  }
  return reduceNearStrongList(context_, shared_, dt, x, divByReciprocal);
}

// ---- matrix form -----------------------------------------------------------------------

MatrixField::MatrixField(emlrtCTX context, const TrajectoryShared& shared, TrajectoryScratch& scratch)
    : context_(context),
      shared_(shared),
      pos_(shared.charge_pos_m->data),
      q_(shared.charge_q->data),
      ones_(shared.charge_ones->data),
      n_(rows(shared.charge_pos_m)),
      half_g_(shared.Force_const / 2.0) {
  // Sized by initTrajectoryScratch already: these resizes only set the extents.
  resize2(scratch.charge_diff, n_, 3);
  resize1(scratch.charge_inv, n_);
  resize1(scratch.charge_t, n_);
  resize1(scratch.charge_h, n_);
  diff_ = scratch.charge_diff->data;
  inv_ = scratch.charge_inv->data;
  t_ = scratch.charge_t->data;
  h_ = scratch.charge_h->data;
}

Vec3 MatrixField::evaluate(const Vec3& p) {
  // The products t'D (here) and D E', h D (in accelAt) are tiny (1 x n by n x 3); plain loops
  // in index order, each sum starting from 0, beat a BLAS call at every n and reproduce
  // exactly on any thread count. The element-wise part runs apart from the ordered sums so
  // that it vectorises; the sums stay in index order.
  host::pollInterrupt(context_);
  double* dx = diff_;
  double* dy = diff_ + n_;
  double* dz = diff_ + 2 * n_;
  const double* cx = pos_;
  const double* cy = pos_ + n_;
  const double* cz = pos_ + 2 * n_;
#pragma omp simd
  for (int i = 0; i < n_; ++i) {
    dx[i] = cx[i] - p[0] * ones_[i];
    dy[i] = cy[i] - p[1] * ones_[i];
    dz[i] = cz[i] - p[2] * ones_[i];
    const double r2 = (dx[i] * dx[i] + dy[i] * dy[i]) + dz[i] * dz[i];
    inv_[i] = 1.0 / r2;
    t_[i] = (inv_[i] * std::sqrt(inv_[i])) * q_[i];
  }
  Vec3 e{0.0, 0.0, 0.0};
  for (int i = 0; i < n_; ++i) {
    e[0] = e[0] + dx[i] * t_[i];
    e[1] = e[1] + dy[i] * t_[i];
    e[2] = e[2] + dz[i] * t_[i];
  }
  return e;
}

Vec3 MatrixField::fieldAt(const Vec3& p) { return evaluate(p); }

Vec3 MatrixField::accelAt(const Vec3& p) {
  const Vec3 e = evaluate(p);
  const double* dx = diff_;
  const double* dy = diff_ + n_;
  const double* dz = diff_ + 2 * n_;
#pragma omp simd
  for (int i = 0; i < n_; ++i) {
    const double projection = ((0.0 + dx[i] * e[0]) + dy[i] * e[1]) + dz[i] * e[2];
    h_[i] = ((t_[i] * inv_[i]) * projection) * 3.0;
  }
  double cn = n_ > 0 ? t_[0] : 0.0;
  for (int i = 1; i < n_; ++i) cn = cn + t_[i];
  Vec3 s3{0.0, 0.0, 0.0};
  for (int i = 0; i < n_; ++i) {
    s3[0] = s3[0] + dx[i] * h_[i];
    s3[1] = s3[1] + dy[i] * h_[i];
    s3[2] = s3[2] + dz[i] * h_[i];
  }
  Vec3 a;
  for (int k = 0; k < 3; ++k) a[k] = (s3[k] - e[k] * cn) * half_g_;
  return a;
}

double MatrixField::reduceNearStrong(double dt, const Vec3& x) const {
  return reduceNearStrongList(context_, shared_, dt, x, [](double v, double q2) { return v / q2; });
}

}  // namespace qt::traj
