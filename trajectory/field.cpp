#include "trajectory/field.h"

#include <immintrin.h>

#include <cmath>

#include "arrays/matrix.h"
#include "numeric/constants.h"
#include "numeric/numeric.h"
#include "trajectory/numerics.h"

namespace qt::traj {
namespace {

// Closer than 4.7 coordinate units (the squared distance in metres, scaled to units).
bool nearCharge(const Vec3& d) { return squaredLength(d) * 1e20 < kNearStrongChargeSq; }

// Number of entries of the strong-charge list: its length unless it is empty.
int strongCount(const Matrix* list) {
  if (list == nullptr || rows(list) == 0 || cols(list) == 0) return 0;
  return rows(list) > 1 ? rows(list) : 1;
}

// The cut of every listed strong charge near x, one after the other; divide(dt, q^2).
template <class Divide>
double reduceNearStrongList(const TrajectoryShared& shared, double dt,
                            const Vec3& x, Divide divide) {
  const Matrix* list = shared.strong_charge_idx;
  const Matrix* pos = shared.charge_pos_m;
  const int count = strongCount(list);
  for (int j = 0; j < count; ++j) {
    const int i = static_cast<int>(std::trunc(list->data()[j])) - 1;
    const Vec3 d{at(pos, i, 0) - x[0], at(pos, i, 1) - x[1], at(pos, i, 2) - x[2]};
    if (nearCharge(d)) {
      const double q = shared.charge_q->data()[i];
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
      pos_(shared.charge_pos_m->data()),
      ld_(rows(shared.charge_pos_m)),
      q_(shared.charge_q->data()),
      n_(shared.n_charged),
      one_charge_(!(shared.n_charged > 1)),
      gq2_(numel(shared.charge_sq) > 0 ? shared.Force_const * shared.charge_sq->data()[0] : 0.0) {}

Vec3 LoopField::fieldAt(const Vec3& p) const {
  Vec3 e{0.0, 0.0, 0.0};
  for (int i = 0; i < n_; ++i) {
    const Vec3 c = chargePos(i);
    const Vec3 d{p[0] - c[0], p[1] - c[1], p[2] - c[2]};
    const double w = 1.0 / std::pow(squaredLength(d), 1.5);
    for (int k = 0; k < 3; ++k) e[k] = e[k] + (q_[i] * d[k]) * w;
  }
  return e;
}

Vec3 LoopField::accelTwoPass(const Vec3& p) const {
  // (g/2)(E.grad)E of the field with the difference running from the point to the charge.
  Vec3 e{0.0, 0.0, 0.0};
  double cn = 0.0;
  for (int i = 0; i < n_; ++i) {
    const Vec3 c = chargePos(i);
    const Vec3 d{c[0] - p[0], c[1] - p[1], c[2] - p[2]};
    const double t = (1.0 / std::pow(squaredLength(d), 1.5)) * q_[i];
    cn = cn + t;
    for (int k = 0; k < 3; ++k) e[k] = e[k] + t * d[k];
  }
  Vec3 s{0.0, 0.0, 0.0};
  for (int i = 0; i < n_; ++i) {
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

double LoopField::reduceNearStrong(double dt, const Vec3& x) const {
  if (shared_.n_charged == 1) {
    const Vec3 c = chargePos(0);
    const Vec3 d{c[0] - x[0], c[1] - x[1], c[2] - x[2]};
    if (nearCharge(d)) dt = (dt / (q_[0] * q_[0])) * 2.0;
    return dt;
  }
  return reduceNearStrongList(shared_, dt, x, divByReciprocal);
}

// ---- matrix form -----------------------------------------------------------------------

MatrixKernel bestMatrixKernel() {
#if defined(__x86_64__) || defined(__i386__)
  static const MatrixKernel best = __builtin_cpu_supports("avx2") ? MatrixKernel::Avx2 : MatrixKernel::Plain;
  return best;
#else
  return MatrixKernel::Plain;
#endif
}

MatrixField::MatrixField(emlrtCTX context, const TrajectoryShared& shared, TrajectoryScratch& scratch,
                         MatrixKernel kernel)
    : context_(context),
      shared_(shared),
      pos_(shared.charge_pos_m->data()),
      q_(shared.charge_q->data()),
      ones_(shared.charge_ones->data()),
      n_(rows(shared.charge_pos_m)),
      half_g_(shared.Force_const / 2.0),
      avx2_(kernel == MatrixKernel::Avx2) {
  // Sized by sizeTrajectoryScratch already: these resizes only set the extents.
  resize2(scratch.charge_diff, n_, 3);
  resize1(scratch.charge_inv, n_);
  resize1(scratch.charge_t, n_);
  resize1(scratch.charge_h, n_);
  diff_ = scratch.charge_diff.data();
  inv_ = scratch.charge_inv.data();
  t_ = scratch.charge_t.data();
  h_ = scratch.charge_h.data();
}

Vec3 MatrixField::evaluate(const Vec3& p) {
  // The products t'D (here) and D E', h D (in accelAt) are tiny (1 x n by n x 3); plain loops
  // in index order, each sum starting from 0, beat a BLAS call at every n and reproduce
  // exactly on any thread count. The element-wise part runs apart from the ordered sums so
  // that it vectorises; the sums stay in index order.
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

Vec3 MatrixField::fieldAt(const Vec3& p) {
  if (avx2_) {
    double cn;
    return evaluateAvx2(p, cn);
  }
  return evaluate(p);
}

Vec3 MatrixField::accelAt(const Vec3& p) {
  if (avx2_) return accelAvx2(p);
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

// The AVX2 kernel. Four charges per vector; every lane does the scalar operations of the
// plain loops above, in their order. The ordered sums are four independent chains (e0, e1,
// e2 and cn; three in the force sum) that run side by side in the lanes of one accumulator:
// each charge's terms, transposed into one vector (x, y, z, t), are added to it in index
// order, so every lane sees its sum's additions in the order of the plain loop. In the first
// pass the accumulator takes the terms of the vector kLag places back, kept in a small ring,
// so that the additions do not wait on this vector's division and square root. The count of
// terms of cn starts from -0.0, the exact identity of IEEE addition, which gives
// t(1) + t(2) + ... as the plain loop does; the charges' column of ones is left out, as
// p * 1.0 is p.
#if defined(__x86_64__) || defined(__i386__)
#define QT_AVX2 __attribute__((target("avx2")))

namespace {

constexpr int kLag = 16;   // vectors between a term's computation and its addition
constexpr int kRing = 32;  // ring slots, a power of two above kLag

// acc + (x_l, y_l, z_l, w_l) for the lanes l = 0..3 in turn.
QT_AVX2 inline __m256d addTransposed(__m256d acc, __m256d x, __m256d y, __m256d z, __m256d w) {
  const __m256d xy_even = _mm256_unpacklo_pd(x, y);  // x0 y0 x2 y2
  const __m256d xy_odd = _mm256_unpackhi_pd(x, y);   // x1 y1 x3 y3
  const __m256d zw_even = _mm256_unpacklo_pd(z, w);
  const __m256d zw_odd = _mm256_unpackhi_pd(z, w);
  acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(xy_even, zw_even, 0x20));
  acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(xy_odd, zw_odd, 0x20));
  acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(xy_even, zw_even, 0x31));
  acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(xy_odd, zw_odd, 0x31));
  return acc;
}

// acc plus the terms kept in the ring for vector v.
QT_AVX2 inline __m256d addSlot(__m256d acc, const double (*ring)[4][4], int v) {
  const double(*slot)[4] = ring[v & (kRing - 1)];
  return addTransposed(acc, _mm256_load_pd(slot[0]), _mm256_load_pd(slot[1]), _mm256_load_pd(slot[2]),
                       _mm256_load_pd(slot[3]));
}

}  // namespace
#else
#define QT_AVX2
#endif

QT_AVX2 Vec3 MatrixField::evaluateAvx2(const Vec3& p, double& cn_out) {
  double* dx = diff_;
  double* dy = diff_ + n_;
  double* dz = diff_ + 2 * n_;
  double* w = h_;  // t inv, the weight the force sum needs
  const double* cx = pos_;
  const double* cy = pos_ + n_;
  const double* cz = pos_ + 2 * n_;
  const double* q = q_;
  const int n = n_;
  double e0 = 0.0, e1 = 0.0, e2 = 0.0, cn = -0.0;
  int i = 0;
#if defined(__x86_64__) || defined(__i386__)
  const __m256d px = _mm256_set1_pd(p[0]);
  const __m256d py = _mm256_set1_pd(p[1]);
  const __m256d pz = _mm256_set1_pd(p[2]);
  const __m256d one = _mm256_set1_pd(1.0);
  __m256d acc = _mm256_set_pd(-0.0, 0.0, 0.0, 0.0);  // lanes e0 e1 e2 cn
  alignas(32) double ring[kRing][4][4];               // slot, term (x y z t), lane
  const int vectors = n / 4;
  int summed = 0;
  for (int v = 0; v < vectors; ++v, i += 4) {
    const __m256d vx = _mm256_sub_pd(_mm256_loadu_pd(cx + i), px);
    const __m256d vy = _mm256_sub_pd(_mm256_loadu_pd(cy + i), py);
    const __m256d vz = _mm256_sub_pd(_mm256_loadu_pd(cz + i), pz);
    const __m256d r2 = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(vx, vx), _mm256_mul_pd(vy, vy)),
                                     _mm256_mul_pd(vz, vz));
    const __m256d inv = _mm256_div_pd(one, r2);
    const __m256d t = _mm256_mul_pd(_mm256_mul_pd(inv, _mm256_sqrt_pd(inv)), _mm256_loadu_pd(q + i));
    _mm256_storeu_pd(dx + i, vx);
    _mm256_storeu_pd(dy + i, vy);
    _mm256_storeu_pd(dz + i, vz);
    _mm256_storeu_pd(w + i, _mm256_mul_pd(t, inv));
    double(*slot)[4] = ring[v & (kRing - 1)];
    _mm256_store_pd(slot[0], _mm256_mul_pd(vx, t));
    _mm256_store_pd(slot[1], _mm256_mul_pd(vy, t));
    _mm256_store_pd(slot[2], _mm256_mul_pd(vz, t));
    _mm256_store_pd(slot[3], t);
    if (v >= kLag) acc = addSlot(acc, ring, summed++);
  }
  while (summed < vectors) acc = addSlot(acc, ring, summed++);
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, acc);
  e0 = lanes[0];
  e1 = lanes[1];
  e2 = lanes[2];
  cn = lanes[3];
#endif
  for (; i < n; ++i) {
    dx[i] = cx[i] - p[0] * ones_[i];
    dy[i] = cy[i] - p[1] * ones_[i];
    dz[i] = cz[i] - p[2] * ones_[i];
    const double r2 = (dx[i] * dx[i] + dy[i] * dy[i]) + dz[i] * dz[i];
    const double inv = 1.0 / r2;
    const double t = (inv * std::sqrt(inv)) * q[i];
    w[i] = t * inv;
    e0 = e0 + dx[i] * t;
    e1 = e1 + dy[i] * t;
    e2 = e2 + dz[i] * t;
    cn = cn + t;
  }
  cn_out = n > 0 ? cn : 0.0;
  return {e0, e1, e2};
}

QT_AVX2 Vec3 MatrixField::accelAvx2(const Vec3& p) {
  double cn;
  const Vec3 e = evaluateAvx2(p, cn);
  const double* dx = diff_;
  const double* dy = diff_ + n_;
  const double* dz = diff_ + 2 * n_;
  const double* w = h_;
  const int n = n_;
  double s0 = 0.0, s1 = 0.0, s2 = 0.0;
  int i = 0;
#if defined(__x86_64__) || defined(__i386__)
  const __m256d e0 = _mm256_set1_pd(e[0]);
  const __m256d e1 = _mm256_set1_pd(e[1]);
  const __m256d e2 = _mm256_set1_pd(e[2]);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d three = _mm256_set1_pd(3.0);
  __m256d acc = zero;  // lanes s0 s1 s2 and an unused one
  for (; i + 4 <= n; i += 4) {
    const __m256d vx = _mm256_loadu_pd(dx + i);
    const __m256d vy = _mm256_loadu_pd(dy + i);
    const __m256d vz = _mm256_loadu_pd(dz + i);
    const __m256d projection = _mm256_add_pd(
        _mm256_add_pd(_mm256_add_pd(zero, _mm256_mul_pd(vx, e0)), _mm256_mul_pd(vy, e1)),
        _mm256_mul_pd(vz, e2));
    const __m256d h = _mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(w + i), projection), three);
    acc = addTransposed(acc, _mm256_mul_pd(vx, h), _mm256_mul_pd(vy, h), _mm256_mul_pd(vz, h), zero);
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, acc);
  s0 = lanes[0];
  s1 = lanes[1];
  s2 = lanes[2];
#endif
  for (; i < n; ++i) {
    const double projection = ((0.0 + dx[i] * e[0]) + dy[i] * e[1]) + dz[i] * e[2];
    const double h = (w[i] * projection) * 3.0;
    s0 = s0 + dx[i] * h;
    s1 = s1 + dy[i] * h;
    s2 = s2 + dz[i] * h;
  }
  const Vec3 s3{s0, s1, s2};
  Vec3 a;
  for (int k = 0; k < 3; ++k) a[k] = (s3[k] - e[k] * cn) * half_g_;
  return a;
}
#undef QT_AVX2

double MatrixField::reduceNearStrong(double dt, const Vec3& x) const {
  return reduceNearStrongList(shared_, dt, x, [](double v, double q2) { return v / q2; });
}

}  // namespace qt::traj
