// Four one-charge trajectories stepped side by side in the lanes of AVX2 vectors. A small ion's
// step is a short chain of dependent operations (half kick, position, distance, division,
// power, kick) with little else to do beside it; four independent chains in the lanes of one
// set of instructions take about the time of one. Each lane does the scalar step's operations
// in its order: IEEE addition, multiplication, division and square root round the same in a
// lane as alone, the powers are the exact-power path of powerOf in lanes (products with their
// rounding errors by fused multiply-add, where the scalar path uses the same fused
// multiply-add), and -ffp-contract=off keeps every other product and sum apart.
#include <cmath>

#include "arrays/matrix.h"
#include "host/host.h"
#include "numeric/numeric.h"
#include "trajectory/model.h"

#if QT_EXACT_POWER
#include <immintrin.h>
#endif

namespace qt::traj {

#if QT_EXACT_POWER

namespace {

using V = __m256d;

// powerOf<3>(x) in each lane: the double-double cube, exact_power::closeRounding lane by lane,
// and std::pow for the lanes it leaves (outside (2^-120, 2^120) or not close enough).
__attribute__((target("avx2,fma"))) inline V cubeLanes(V x) {
  V hi = x;
  V lo = _mm256_setzero_pd();
  for (int k = 1; k < 3; ++k) {
    const V p = _mm256_mul_pd(hi, x);
    const V e = _mm256_fmadd_pd(hi, x, _mm256_xor_pd(p, _mm256_set1_pd(-0.0)));
    lo = _mm256_fmadd_pd(lo, x, e);
    hi = p;
  }
  const V s = _mm256_add_pd(hi, lo);
  const V residual = _mm256_add_pd(_mm256_sub_pd(hi, s), lo);
  const __m256i bits = _mm256_castpd_si256(s);
  const __m256i exponent = _mm256_and_si256(_mm256_srli_epi64(bits, 52), _mm256_set1_epi64x(0x7ff));
  const __m256i mantissa = _mm256_and_si256(bits, _mm256_set1_epi64x(0x000fffffffffffffLL));
  const __m256i ulp_bits = _mm256_slli_epi64(_mm256_sub_epi64(exponent, _mm256_set1_epi64x(52)), 52);
  const V ulp = _mm256_castsi256_pd(ulp_bits);
  const __m256i refused = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi64(mantissa, _mm256_setzero_si256()),
                      _mm256_cmpgt_epi64(_mm256_set1_epi64x(54), exponent)),
      _mm256_cmpeq_epi64(exponent, _mm256_set1_epi64x(0x7ff)));
  const V abs_residual = _mm256_andnot_pd(_mm256_set1_pd(-0.0), residual);
  const V close = _mm256_cmp_pd(abs_residual, _mm256_mul_pd(_mm256_set1_pd(0.44), ulp), _CMP_LE_OQ);
  const V in_range = _mm256_and_pd(_mm256_cmp_pd(x, _mm256_set1_pd(0x1p-120), _CMP_GT_OQ),
                                   _mm256_cmp_pd(x, _mm256_set1_pd(0x1p120), _CMP_LT_OQ));
  const V taken = _mm256_andnot_pd(_mm256_castsi256_pd(refused), _mm256_and_pd(close, in_range));
  if (_mm256_movemask_pd(taken) == 0xF) return s;
  alignas(32) double xs[4];
  alignas(32) double out[4];
  _mm256_store_pd(xs, x);
  _mm256_store_pd(out, s);
  const int mask = _mm256_movemask_pd(taken);
  for (int l = 0; l < 4; ++l) {
    if (((mask >> l) & 1) == 0) out[l] = std::pow(xs[l], 3.0);
  }
  return _mm256_load_pd(out);
}

struct alignas(32) LaneState {
  double x0[3][4], v[3][4], a[3][4], xprev[3][4];
  double dt[4], skin[4], next_dt[4];
};

}  // namespace

bool stepLanesApply(const TrajectoryShared& shared) {
  static const bool cpu = __builtin_cpu_supports("avx2") && exact_power::haveFma();
  return cpu && shared.n_charged == 1 && !shared.has_strong_charge && numel(shared.charge_sq) > 0;
}

__attribute__((target("avx2,fma"))) void stepInLanes(emlrtCTX context, Trajectory* const t[kStepLanes],
                                                     const bool live[kStepLanes], Vec3 a_old[kStepLanes]) {
  int first = 0;
  while (!live[first]) ++first;
  const TrajectoryShared& s = *t[first]->shared;
  const double* radius = s.contact_radius->data();

  // A lane without a trajectory repeats the first live one; its results are not used.
  LaneState in;
  int room = kMaxSteps;  // steps every live trajectory may still take before its limit
  int live_mask = 0;
  for (int l = 0; l < kStepLanes; ++l) {
    const Trajectory& tr = *t[live[l] ? l : first];
    for (int k = 0; k < 3; ++k) {
      in.x0[k][l] = tr.x0[k];
      in.v[k][l] = tr.v[k];
      in.a[k][l] = tr.a[k];
      in.xprev[k][l] = tr.xprev[k];
    }
    in.dt[l] = tr.dt;
    in.skin[l] = (tr.gap_dist - radius[tr.near_atom - 1]) * tr.skin_factor;
    in.next_dt[l] = clampStep((tr.gap_dist * tr.gap_dist) * tr.step_scale);
    if (live[l]) {
      live_mask |= 1 << l;
      if (kMaxSteps - 1 - tr.step < room) room = kMaxSteps - 1 - tr.step;
    }
  }

  const double* pos = s.charge_pos_m->data();
  const int ld = rows(s.charge_pos_m);
  const V c[3] = {_mm256_set1_pd(pos[0]), _mm256_set1_pd(pos[ld]), _mm256_set1_pd(pos[2 * ld])};
  const V gq2 = _mm256_set1_pd(s.Force_const * s.charge_sq->data()[0]);
  const double* bounds = s.dom_bounds_m;
  const V lo[3] = {_mm256_set1_pd(bounds[0]), _mm256_set1_pd(bounds[2]), _mm256_set1_pd(bounds[4])};
  const V hi[3] = {_mm256_set1_pd(bounds[1]), _mm256_set1_pd(bounds[3]), _mm256_set1_pd(bounds[5])};
  const V half = _mm256_set1_pd(0.5);
  const V zero = _mm256_setzero_pd();
  const V unit = _mm256_set1_pd(1e10);
  const V one = _mm256_set1_pd(1.0);

  V x0[3], v[3], a[3], xprev[3];
  for (int k = 0; k < 3; ++k) {
    x0[k] = _mm256_load_pd(in.x0[k]);
    v[k] = _mm256_load_pd(in.v[k]);
    a[k] = _mm256_load_pd(in.a[k]);
    xprev[k] = _mm256_load_pd(in.xprev[k]);
  }
  V dt = _mm256_load_pd(in.dt);
  const V skin = _mm256_load_pd(in.skin);
  const V next_dt = _mm256_load_pd(in.next_dt);

  V x[3], a_new[3], v_end[3];
  int taken = 0;
  for (;;) {
    host::pollInterrupt(context);
    V vh[3], d[3];
    for (int k = 0; k < 3; ++k) {
      vh[k] = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(a[k], half), dt), v[k]);
      x[k] = _mm256_add_pd(_mm256_mul_pd(vh[k], dt), x0[k]);
      d[k] = _mm256_sub_pd(c[k], x[k]);
    }
    const V d2 = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(d[0], d[0]), _mm256_mul_pd(d[1], d[1])),
                               _mm256_mul_pd(d[2], d[2]));
    const V p = cubeLanes(_mm256_div_pd(one, d2));
    for (int k = 0; k < 3; ++k) {
      a_new[k] = _mm256_mul_pd(p, _mm256_mul_pd(gq2, d[k]));
      v_end[k] = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(a_new[k], half), dt), vh[k]);
    }
    V m[3];
    for (int k = 0; k < 3; ++k) m[k] = _mm256_sub_pd(x[k], xprev[k]);
    const V moved = _mm256_sqrt_pd(
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(m[0], m[0]), _mm256_mul_pd(m[1], m[1])), _mm256_mul_pd(m[2], m[2])));
    V event = _mm256_cmp_pd(_mm256_sub_pd(_mm256_mul_pd(moved, unit), skin), zero, _CMP_GE_OQ);
    for (int k = 0; k < 3; ++k) {
      event = _mm256_or_pd(event, _mm256_or_pd(_mm256_cmp_pd(x[k], hi[k], _CMP_GT_OQ),
                                               _mm256_cmp_pd(lo[k], x[k], _CMP_GT_OQ)));
    }
    if ((_mm256_movemask_pd(event) & live_mask) != 0 || taken == room) break;
    // The plain step accepted in every lane.
    for (int k = 0; k < 3; ++k) {
      x0[k] = x[k];
      v[k] = v_end[k];
      a[k] = a_new[k];
    }
    dt = next_dt;
    ++taken;
  }

  LaneState out;
  alignas(32) double xs[3][4], an[3][4], ve[3][4];
  for (int k = 0; k < 3; ++k) {
    _mm256_store_pd(out.x0[k], x0[k]);
    _mm256_store_pd(out.v[k], v[k]);
    _mm256_store_pd(out.a[k], a[k]);
    _mm256_store_pd(xs[k], x[k]);
    _mm256_store_pd(an[k], a_new[k]);
    _mm256_store_pd(ve[k], v_end[k]);
  }
  _mm256_store_pd(out.dt, dt);
  for (int l = 0; l < kStepLanes; ++l) {
    if (!live[l]) continue;
    Trajectory& tr = *t[l];
    for (int k = 0; k < 3; ++k) {
      tr.x0[k] = out.x0[k][l];
      tr.v[k] = out.v[k][l];
      a_old[l][k] = out.a[k][l];
      tr.x[k] = xs[k][l];
      tr.a[k] = an[k][l];
      tr.v_end[k] = ve[k][l];
    }
    tr.dt = out.dt[l];
    tr.step += taken;
  }
}

#else

bool stepLanesApply(const TrajectoryShared&) { return false; }

void stepInLanes(emlrtCTX, Trajectory* const[kStepLanes], const bool[kStepLanes], Vec3[kStepLanes]) {}

#endif

}  // namespace qt::traj
