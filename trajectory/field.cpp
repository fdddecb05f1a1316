#include "trajectory/field.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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
  resize2(scratch.charge_diff, n_, 4);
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
//
// W points at once: one pass over the charges serves every point, each with accumulators of
// its own. A point's sums are one chain of dependent additions per pass; the chains of
// different points are independent and overlap, while their operations, and so their bits,
// stay those of W single evaluations.
//
// The force sum's projection is ((0 + dx e0) + dy e1) + dz e2 in the plain loop and
// (dx e0 + dy e1) + dz e2 in the lanes. Adding 0 changes only a -0 into +0, so the two differ
// at most in the sign of a zero projection; h = (w projection) 3 and the terms d h then
// differ at most in the sign of a zero too, and such a term leaves the sum unchanged: the sum
// starts from +0 and never becomes -0 (IEEE addition gives -0 only from -0 + -0), and s + 0 is s
// for either zero. The results are the same bits; the lanes spare one addition per charge.
namespace {

#if defined(__x86_64__) || defined(__i386__)
#define QT_AVX2 __attribute__((target("avx2")))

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

// acc + (x_l, y_l, z_l, z_l or z_l+1) for the lanes l = 0..3 in turn: the force sum's
// transpose, whose fourth lane is not read (one shuffle fewer).
QT_AVX2 inline __m256d addTransposed3(__m256d acc, __m256d x, __m256d y, __m256d z) {
  const __m256d xy_even = _mm256_unpacklo_pd(x, y);  // x0 y0 x2 y2
  const __m256d xy_odd = _mm256_unpackhi_pd(x, y);   // x1 y1 x3 y3
  const __m256d z_odd = _mm256_unpackhi_pd(z, z);    // z1 z1 z3 z3
  acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(xy_even, z, 0x20));
  acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(xy_odd, z_odd, 0x20));
  acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(xy_even, z, 0x31));
  acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(xy_odd, z_odd, 0x31));
  return acc;
}

using RingSlot = double[4][4];  // term (x y z t), lane

// acc plus the terms kept in the ring for vector v.
QT_AVX2 inline __m256d addSlot(__m256d acc, const RingSlot* ring, int v) {
  const RingSlot& slot = ring[v & (kRing - 1)];
  return addTransposed(acc, _mm256_load_pd(slot[0]), _mm256_load_pd(slot[1]), _mm256_load_pd(slot[2]),
                       _mm256_load_pd(slot[3]));
}

#else
#define QT_AVX2
#endif

// First pass at the points p[0..W): the field E = t'D and the sum of t of each point; the
// weights t inv of point k go to w[k] for the second pass.
template <int W>
QT_AVX2 void fieldLanes(const double* pos, const double* q, int n, const Vec3* p, double* const* w, Vec3* e,
                        double* cn_out) {
  const double* cx = pos;
  const double* cy = pos + n;
  const double* cz = pos + 2 * n;
  double e0[W], e1[W], e2[W], cn[W];
  _Pragma("GCC unroll 4") for (int k = 0; k < W; ++k) e0[k] = e1[k] = e2[k] = 0.0, cn[k] = -0.0;
  int i = 0;
#if defined(__x86_64__) || defined(__i386__)
  __m256d px[W], py[W], pz[W], acc[W];
  _Pragma("GCC unroll 4") for (int k = 0; k < W; ++k) {
    px[k] = _mm256_set1_pd(p[k][0]);
    py[k] = _mm256_set1_pd(p[k][1]);
    pz[k] = _mm256_set1_pd(p[k][2]);
    acc[k] = _mm256_set_pd(-0.0, 0.0, 0.0, 0.0);  // lanes e0 e1 e2 cn
  }
  const __m256d one = _mm256_set1_pd(1.0);
  alignas(32) RingSlot ring[W][kRing];
  const int vectors = n / 4;
  int summed = 0;
  for (int v = 0; v < vectors; ++v, i += 4) {
    const __m256d vcx = _mm256_loadu_pd(cx + i);
    const __m256d vcy = _mm256_loadu_pd(cy + i);
    const __m256d vcz = _mm256_loadu_pd(cz + i);
    const __m256d vq = _mm256_loadu_pd(q + i);
    _Pragma("GCC unroll 4") for (int k = 0; k < W; ++k) {
      const __m256d vx = _mm256_sub_pd(vcx, px[k]);
      const __m256d vy = _mm256_sub_pd(vcy, py[k]);
      const __m256d vz = _mm256_sub_pd(vcz, pz[k]);
      const __m256d r2 = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(vx, vx), _mm256_mul_pd(vy, vy)),
                                       _mm256_mul_pd(vz, vz));
      const __m256d inv = _mm256_div_pd(one, r2);
      const __m256d t = _mm256_mul_pd(_mm256_mul_pd(inv, _mm256_sqrt_pd(inv)), vq);
      _mm256_storeu_pd(w[k] + i, _mm256_mul_pd(t, inv));
      RingSlot& slot = ring[k][v & (kRing - 1)];
      _mm256_store_pd(slot[0], _mm256_mul_pd(vx, t));
      _mm256_store_pd(slot[1], _mm256_mul_pd(vy, t));
      _mm256_store_pd(slot[2], _mm256_mul_pd(vz, t));
      _mm256_store_pd(slot[3], t);
    }
    if (v >= kLag) {
      _Pragma("GCC unroll 4") for (int k = 0; k < W; ++k) acc[k] = addSlot(acc[k], ring[k], summed);
      ++summed;
    }
  }
  for (; summed < vectors; ++summed) {
    _Pragma("GCC unroll 4") for (int k = 0; k < W; ++k) acc[k] = addSlot(acc[k], ring[k], summed);
  }
  _Pragma("GCC unroll 4") for (int k = 0; k < W; ++k) {
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, acc[k]);
    e0[k] = lanes[0];
    e1[k] = lanes[1];
    e2[k] = lanes[2];
    cn[k] = lanes[3];
  }
#endif
  for (; i < n; ++i) {
    _Pragma("GCC unroll 4") for (int k = 0; k < W; ++k) {
      const double dx = cx[i] - p[k][0];
      const double dy = cy[i] - p[k][1];
      const double dz = cz[i] - p[k][2];
      const double r2 = (dx * dx + dy * dy) + dz * dz;
      const double inv = 1.0 / r2;
      const double t = (inv * std::sqrt(inv)) * q[i];
      w[k][i] = t * inv;
      e0[k] = e0[k] + dx * t;
      e1[k] = e1[k] + dy * t;
      e2[k] = e2[k] + dz * t;
      cn[k] = cn[k] + t;
    }
  }
  _Pragma("GCC unroll 4") for (int k = 0; k < W; ++k) {
    e[k] = {e0[k], e1[k], e2[k]};
    cn_out[k] = n > 0 ? cn[k] : 0.0;
  }
}

// Both passes at the points p[0..W): the acceleration of each into a[k], (S3 - E cn) g/2.
template <int W>
QT_AVX2 void accelLanes(const double* pos, const double* q, int n, double half_g, const Vec3* p,
                        double* const* w, Vec3* a) {
  Vec3 e[W];
  double cn[W];
  fieldLanes<W>(pos, q, n, p, w, e, cn);
  const double* cx = pos;
  const double* cy = pos + n;
  const double* cz = pos + 2 * n;
  double s0[W], s1[W], s2[W];
  _Pragma("GCC unroll 4") for (int k = 0; k < W; ++k) s0[k] = s1[k] = s2[k] = 0.0;
  int i = 0;
#if defined(__x86_64__) || defined(__i386__)
  __m256d px[W], py[W], pz[W], e0[W], e1[W], e2[W], acc[W];
  const __m256d zero = _mm256_setzero_pd();
  const __m256d three = _mm256_set1_pd(3.0);
  _Pragma("GCC unroll 4") for (int k = 0; k < W; ++k) {
    px[k] = _mm256_set1_pd(p[k][0]);
    py[k] = _mm256_set1_pd(p[k][1]);
    pz[k] = _mm256_set1_pd(p[k][2]);
    e0[k] = _mm256_set1_pd(e[k][0]);
    e1[k] = _mm256_set1_pd(e[k][1]);
    e2[k] = _mm256_set1_pd(e[k][2]);
    acc[k] = zero;  // lanes s0 s1 s2 and an unused one
  }
  for (; i + 4 <= n; i += 4) {
    const __m256d vcx = _mm256_loadu_pd(cx + i);
    const __m256d vcy = _mm256_loadu_pd(cy + i);
    const __m256d vcz = _mm256_loadu_pd(cz + i);
    _Pragma("GCC unroll 4") for (int k = 0; k < W; ++k) {
      const __m256d vx = _mm256_sub_pd(vcx, px[k]);
      const __m256d vy = _mm256_sub_pd(vcy, py[k]);
      const __m256d vz = _mm256_sub_pd(vcz, pz[k]);
      const __m256d projection = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(vx, e0[k]), _mm256_mul_pd(vy, e1[k])),
                                               _mm256_mul_pd(vz, e2[k]));
      const __m256d h = _mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(w[k] + i), projection), three);
      acc[k] = addTransposed3(acc[k], _mm256_mul_pd(vx, h), _mm256_mul_pd(vy, h), _mm256_mul_pd(vz, h));
    }
  }
  _Pragma("GCC unroll 4") for (int k = 0; k < W; ++k) {
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, acc[k]);
    s0[k] = lanes[0];
    s1[k] = lanes[1];
    s2[k] = lanes[2];
  }
#endif
  for (; i < n; ++i) {
    _Pragma("GCC unroll 4") for (int k = 0; k < W; ++k) {
      const double dx = cx[i] - p[k][0];
      const double dy = cy[i] - p[k][1];
      const double dz = cz[i] - p[k][2];
      const double projection = ((0.0 + dx * e[k][0]) + dy * e[k][1]) + dz * e[k][2];
      const double h = (w[k][i] * projection) * 3.0;
      s0[k] = s0[k] + dx * h;
      s1[k] = s1[k] + dy * h;
      s2[k] = s2[k] + dz * h;
    }
  }
  _Pragma("GCC unroll 4") for (int k = 0; k < W; ++k) {
    const Vec3 s3{s0[k], s1[k], s2[k]};
    for (int c = 0; c < 3; ++c) a[k][c] = (s3[c] - e[k][c] * cn[k]) * half_g;
  }
}
#if defined(__x86_64__) || defined(__i386__)
// Four points in the lanes: lane l of every vector belongs to point p[l]. Charge i's
// coordinates and charge are broadcast, each lane does the scalar operations of the plain
// loops for its point, and each ordered sum (e0 e1 e2 cn; s0 s1 s2) is one accumulator whose
// lanes are the four points' chains, taking charge i's terms in index order. Nothing is
// transposed, the chains are independent of each other, and the divisions and square roots
// of successive charges do not wait on each other. cn starts from -0.0 as in fieldLanes, and
// the force sum's projection leaves out the leading 0 + (argued exact above). The weights
// t inv go to w, four per charge (w[4 i + l] for point l).
QT_AVX2 void accelPoints4(const double* pos, const double* q, int n, double half_g, const Vec3* p, double* w,
                          Vec3* a) {
  const double* cx = pos;
  const double* cy = pos + n;
  const double* cz = pos + 2 * n;
  const __m256d px = _mm256_set_pd(p[3][0], p[2][0], p[1][0], p[0][0]);
  const __m256d py = _mm256_set_pd(p[3][1], p[2][1], p[1][1], p[0][1]);
  const __m256d pz = _mm256_set_pd(p[3][2], p[2][2], p[1][2], p[0][2]);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1.0);
  __m256d e0 = zero, e1 = zero, e2 = zero;
  __m256d cn = n > 0 ? _mm256_set1_pd(-0.0) : zero;
  for (int i = 0; i < n; ++i) {
    const __m256d vx = _mm256_sub_pd(_mm256_broadcast_sd(cx + i), px);
    const __m256d vy = _mm256_sub_pd(_mm256_broadcast_sd(cy + i), py);
    const __m256d vz = _mm256_sub_pd(_mm256_broadcast_sd(cz + i), pz);
    const __m256d r2 =
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(vx, vx), _mm256_mul_pd(vy, vy)), _mm256_mul_pd(vz, vz));
    const __m256d inv = _mm256_div_pd(one, r2);
    const __m256d t = _mm256_mul_pd(_mm256_mul_pd(inv, _mm256_sqrt_pd(inv)), _mm256_broadcast_sd(q + i));
    _mm256_storeu_pd(w + 4 * i, _mm256_mul_pd(t, inv));
    e0 = _mm256_add_pd(e0, _mm256_mul_pd(vx, t));
    e1 = _mm256_add_pd(e1, _mm256_mul_pd(vy, t));
    e2 = _mm256_add_pd(e2, _mm256_mul_pd(vz, t));
    cn = _mm256_add_pd(cn, t);
  }
  const __m256d three = _mm256_set1_pd(3.0);
  __m256d s0 = zero, s1 = zero, s2 = zero;
  for (int i = 0; i < n; ++i) {
    const __m256d vx = _mm256_sub_pd(_mm256_broadcast_sd(cx + i), px);
    const __m256d vy = _mm256_sub_pd(_mm256_broadcast_sd(cy + i), py);
    const __m256d vz = _mm256_sub_pd(_mm256_broadcast_sd(cz + i), pz);
    const __m256d projection =
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(vx, e0), _mm256_mul_pd(vy, e1)), _mm256_mul_pd(vz, e2));
    const __m256d h = _mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(w + 4 * i), projection), three);
    s0 = _mm256_add_pd(s0, _mm256_mul_pd(vx, h));
    s1 = _mm256_add_pd(s1, _mm256_mul_pd(vy, h));
    s2 = _mm256_add_pd(s2, _mm256_mul_pd(vz, h));
  }
  const __m256d g = _mm256_set1_pd(half_g);
  alignas(32) double out[3][4];
  _mm256_store_pd(out[0], _mm256_mul_pd(_mm256_sub_pd(s0, _mm256_mul_pd(e0, cn)), g));
  _mm256_store_pd(out[1], _mm256_mul_pd(_mm256_sub_pd(s1, _mm256_mul_pd(e1, cn)), g));
  _mm256_store_pd(out[2], _mm256_mul_pd(_mm256_sub_pd(s2, _mm256_mul_pd(e2, cn)), g));
  for (int l = 0; l < 4; ++l) a[l] = {out[0][l], out[1][l], out[2][l]};
}
#endif
#undef QT_AVX2

}  // namespace

Vec3 MatrixField::fieldAt(const Vec3& p) {
  if (avx2_) {
    double* const w[1] = {weights(0)};
    Vec3 e;
    double cn;
    fieldLanes<1>(pos_, q_, n_, &p, w, &e, &cn);
    return e;
  }
  return evaluate(p);
}

Vec3 MatrixField::accelAt(const Vec3& p) {
  if (avx2_) {
    double* const w[1] = {weights(0)};
    Vec3 a;
    accelLanes<1>(pos_, q_, n_, half_g_, &p, w, &a);
    return a;
  }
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

void MatrixField::accelAt2(const Vec3& xa, const Vec3& xb, Vec3& aa, Vec3& ab) {
  Vec3 a[2];
  if (avx2_) {
    const Vec3 p[2] = {xa, xb};
    double* const w[2] = {weights(0), weights(1)};
    accelLanes<2>(pos_, q_, n_, half_g_, p, w, a);
  } else {
    a[0] = accelAt(xa);
    a[1] = accelAt(xb);
  }
  aa = a[0];
  ab = a[1];
}

void MatrixField::accelAt4(const Vec3 p[4], Vec3 a[4]) {
  const Vec3 points[4] = {p[0], p[1], p[2], p[3]};
#if defined(__x86_64__) || defined(__i386__)
  if (avx2_) {
    accelPoints4(pos_, q_, n_, half_g_, points, diff_, a);
    return;
  }
#endif
  for (int k = 0; k < 4; ++k) a[k] = accelAt(points[k]);
}

double MatrixField::reduceNearStrong(double dt, const Vec3& x) const {
  return reduceNearStrongList(shared_, dt, x, [](double v, double q2) { return v / q2; });
}

}  // namespace qt::traj
