// One-charge trajectories stepped side by side in the lanes of AVX2 vectors, two sets of four.
// A small ion's step is a short chain of dependent operations (half kick, position, distance,
// division, power, kick) with little else to do beside it; independent chains in the lanes of
// one set of instructions, and two such sets, take about the time of one. Each lane does the
// scalar step's operations in its order: IEEE addition, multiplication, division and square
// root round the same in a lane as alone, the powers are the exact-power path of powerOf in
// lanes (products with their rounding errors by fused multiply-add, where the scalar path uses
// the same fused multiply-add), and -ffp-contract=off keeps every other product and sum apart.
#include <cmath>

#include "arrays/matrix.h"
#include "host/host.h"
#include "numeric/numeric.h"
#include "trajectory/model.h"

#if QT_EXACT_POWER
#include <immintrin.h>
#endif

namespace qt::traj {

void loadLane(StepLanes& lanes, int l, const Trajectory& t) {
  for (int k = 0; k < 3; ++k) {
    lanes.x0[k][l] = t.x0[k];
    lanes.v[k][l] = t.v[k];
    lanes.a[k][l] = t.a[k];
    lanes.xprev[k][l] = t.xprev[k];
  }
  lanes.dt[l] = t.dt;
  lanes.skin[l] = (t.gap_dist - t.shared->contact_radius->data()[t.near_atom - 1]) * t.skin_factor;
  lanes.next_dt[l] = clampStep((t.gap_dist * t.gap_dist) * t.step_scale);
  lanes.step[l] = t.step;
}

void storeLane(const StepLanes& lanes, int l, Trajectory& t, Vec3& a_old) {
  for (int k = 0; k < 3; ++k) {
    t.x0[k] = lanes.x0[k][l];
    t.v[k] = lanes.v[k][l];
    a_old[k] = lanes.a[k][l];
    t.x[k] = lanes.x[k][l];
    t.a[k] = lanes.a_new[k][l];
    t.v_end[k] = lanes.v_end[k][l];
  }
  t.dt = lanes.dt[l];
  t.step = lanes.step[l];
}

#if QT_EXACT_POWER

namespace {

using V = __m256d;

// The double-double cube of x in each lane and the rounding exact_power::closeRounding takes
// lane by lane; the bits of the lanes it takes (in (2^-120, 2^120) and close enough), whose
// cube is then powerOf<3>(x). The others need std::pow.
__attribute__((target("avx2,fma"))) inline V closeCube(V x, int& taken_bits) {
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
  const V close = _mm256_cmp_pd(abs_residual, _mm256_mul_pd(_mm256_set1_pd(exact_power::closeUlps(3)), ulp), _CMP_LE_OQ);
  const V in_range = _mm256_and_pd(_mm256_cmp_pd(x, _mm256_set1_pd(0x1p-120), _CMP_GT_OQ),
                                   _mm256_cmp_pd(x, _mm256_set1_pd(0x1p120), _CMP_LT_OQ));
  taken_bits = _mm256_movemask_pd(_mm256_andnot_pd(_mm256_castsi256_pd(refused), _mm256_and_pd(close, in_range)));
  return s;
}

// std::pow(x, 3) in the lanes of `left` (bits over the G vectors of x and p, four each).
template <int G>
__attribute__((target("avx2"), noinline)) void libraryCubes(const V (&x)[G], V (&p)[G], unsigned left) {
  alignas(32) double xs[G][4];
  alignas(32) double out[G][4];
  for (int g = 0; g < G; ++g) {
    _mm256_store_pd(xs[g], x[g]);
    _mm256_store_pd(out[g], p[g]);
  }
  while (left != 0) {
    const int l = __builtin_ctz(left);
    left &= left - 1;
    out[l / 4][l % 4] = std::pow(xs[l / 4][l % 4], 3.0);
  }
  for (int g = 0; g < G; ++g) p[g] = _mm256_load_pd(out[g]);
}

// The lanes of the bits in `bits` (low four) as a mask vector.
__attribute__((target("avx2"))) inline V laneMask(unsigned bits) {
  const __m256i each = _mm256_setr_epi64x(1, 2, 4, 8);
  return _mm256_castsi256_pd(
      _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(bits), each), each));
}

// The steps of stepInLanes for G sets of four lanes. Each set is an independent chain of
// dependent operations; G of them in one loop body overlap in the core.
template <int G>
__attribute__((target("avx2,fma"))) unsigned stepGroups(emlrtCTX context, const TrajectoryShared& s,
                                                        StepLanes& b, unsigned live) {
  int room = kMaxSteps;  // steps every live trajectory may still take before its limit
  for (int l = 0; l < kStepLanes * G; ++l) {
    if (((live >> l) & 1) != 0 && kMaxSteps - 1 - b.step[l] < room) room = kMaxSteps - 1 - b.step[l];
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

  V x0[G][3], v[G][3], a[G][3], xprev[G][3], dt[G], skin[G], next_dt[G];
  for (int g = 0; g < G; ++g) {
    const int o = kStepLanes * g;
    for (int k = 0; k < 3; ++k) {
      x0[g][k] = _mm256_load_pd(&b.x0[k][o]);
      v[g][k] = _mm256_load_pd(&b.v[k][o]);
      a[g][k] = _mm256_load_pd(&b.a[k][o]);
      xprev[g][k] = _mm256_load_pd(&b.xprev[k][o]);
    }
    dt[g] = _mm256_load_pd(&b.dt[o]);
    skin[g] = _mm256_load_pd(&b.skin[o]);
    next_dt[g] = _mm256_load_pd(&b.next_dt[o]);
  }

  V x[G][3], a_new[G][3], v_end[G][3];
  unsigned events = 0;
  int taken = 0;
  for (;;) {
    host::pollInterrupt(context);
    // The sets side by side at each stage, so that one set's chain runs beside the other's up
    // to the branch to the library powers.
    V vh[G][3], d[G][3], r[G], p[G];
    unsigned left = 0;
    for (int g = 0; g < G; ++g) {
      for (int k = 0; k < 3; ++k) {
        vh[g][k] = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(a[g][k], half), dt[g]), v[g][k]);
        x[g][k] = _mm256_add_pd(_mm256_mul_pd(vh[g][k], dt[g]), x0[g][k]);
        d[g][k] = _mm256_sub_pd(c[k], x[g][k]);
      }
      const V d2 = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(d[g][0], d[g][0]), _mm256_mul_pd(d[g][1], d[g][1])),
                                 _mm256_mul_pd(d[g][2], d[g][2]));
      r[g] = _mm256_div_pd(one, d2);
    }
    for (int g = 0; g < G; ++g) {
      int taken_bits;
      p[g] = closeCube(r[g], taken_bits);
      left |= static_cast<unsigned>(~taken_bits & 0xF) << (kStepLanes * g);
    }
    left &= live;  // the powers of lanes without a trajectory are not used
    if (left != 0) libraryCubes<G>(r, p, left);
    unsigned hit = 0;
    for (int g = 0; g < G; ++g) {
      for (int k = 0; k < 3; ++k) {
        a_new[g][k] = _mm256_mul_pd(p[g], _mm256_mul_pd(gq2, d[g][k]));
        v_end[g][k] = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(a_new[g][k], half), dt[g]), vh[g][k]);
      }
      V m[3];
      for (int k = 0; k < 3; ++k) m[k] = _mm256_sub_pd(x[g][k], xprev[g][k]);
      const V moved = _mm256_sqrt_pd(_mm256_add_pd(
          _mm256_add_pd(_mm256_mul_pd(m[0], m[0]), _mm256_mul_pd(m[1], m[1])), _mm256_mul_pd(m[2], m[2])));
      V event = _mm256_cmp_pd(_mm256_sub_pd(_mm256_mul_pd(moved, unit), skin[g]), zero, _CMP_GE_OQ);
      for (int k = 0; k < 3; ++k) {
        event = _mm256_or_pd(event, _mm256_or_pd(_mm256_cmp_pd(x[g][k], hi[k], _CMP_GT_OQ),
                                                 _mm256_cmp_pd(lo[k], x[g][k], _CMP_GT_OQ)));
      }
      hit |= static_cast<unsigned>(_mm256_movemask_pd(event)) << (kStepLanes * g);
    }
    events = hit & live;
    if (events != 0 || taken == room) break;
    // The plain step accepted in every lane.
    for (int g = 0; g < G; ++g) {
      for (int k = 0; k < 3; ++k) {
        x0[g][k] = x[g][k];
        v[g][k] = v_end[g][k];
        a[g][k] = a_new[g][k];
      }
      dt[g] = next_dt[g];
    }
    ++taken;
  }
  if (taken == room) {
    for (int l = 0; l < kStepLanes * G; ++l) {
      if (((live >> l) & 1) != 0 && kMaxSteps - 1 - b.step[l] == taken) events |= 1u << l;
    }
  }

  // The lanes without an event accept the last step too; those with one keep it apart.
  for (int g = 0; g < G; ++g) {
    const int o = kStepLanes * g;
    const V keep = laneMask((events >> o) & 0xF);
    for (int k = 0; k < 3; ++k) {
      _mm256_store_pd(&b.x0[k][o], _mm256_blendv_pd(x[g][k], x0[g][k], keep));
      _mm256_store_pd(&b.v[k][o], _mm256_blendv_pd(v_end[g][k], v[g][k], keep));
      _mm256_store_pd(&b.a[k][o], _mm256_blendv_pd(a_new[g][k], a[g][k], keep));
      _mm256_store_pd(&b.x[k][o], x[g][k]);
      _mm256_store_pd(&b.a_new[k][o], a_new[g][k]);
      _mm256_store_pd(&b.v_end[k][o], v_end[g][k]);
    }
    _mm256_store_pd(&b.dt[o], _mm256_blendv_pd(next_dt[g], dt[g], keep));
  }
  // The live lanes' counts only: a lane without a trajectory could count past any bound.
  for (int l = 0; l < kStepLanes * G; ++l) {
    if (((live >> l) & 1) != 0) b.step[l] += taken + (((events >> l) & 1) != 0 ? 0 : 1);
  }
  return events;
}

}  // namespace

bool stepLanesApply(const TrajectoryShared& shared) {
  static const bool cpu = __builtin_cpu_supports("avx2") && exact_power::haveFma();
  return cpu && shared.n_charged == 1 && !shared.has_strong_charge && numel(shared.charge_sq) > 0;
}

unsigned stepInLanes(emlrtCTX context, const TrajectoryShared& shared, StepLanes& lanes, int groups,
                     unsigned live) {
  return groups >= 2 ? stepGroups<2>(context, shared, lanes, live) : stepGroups<1>(context, shared, lanes, live);
}

#else

bool stepLanesApply(const TrajectoryShared&) { return false; }

unsigned stepInLanes(emlrtCTX, const TrajectoryShared&, StepLanes&, int, unsigned) { return 0; }

#endif

}  // namespace qt::traj
