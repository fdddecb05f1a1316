// The body of a phase loop: reseed, sample the probe's start, integrate, store the result.
// The order of the random draws below fixes every result: each sampler draws exactly what
// it states, in the order it states.
#include "sampling/launch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#include <immintrin.h>
#endif

#include "arrays/matrix.h"
#include "host/host.h"
#include "numeric/constants.h"
#include "numeric/numeric.h"
#include "numeric/rng.h"
#include "trajectory/model.h"

namespace qt {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kThird = 0.3333333333333333;
// -1/pi^2 and the envelope of the start-orientation density.
constexpr double kMinusInvPiSq = -0.10132118364233778;
constexpr double kOrientationEnvelope = 0.045;
constexpr int kMaxOrientationCandidates = 1000;
// The speed density x^4 exp(-x^2) on (0, 5] lies below this envelope (maximum 4/e^2).
constexpr double kSpeedRange = 5.0;
constexpr double kSpeedEnvelope = 0.545;

double signOf(double t) {
  if (t > 0.0) return 1.0;
  if (t < 0.0) return -1.0;
  return t;  // 0 (or NaN)
}

// The direction draws shared by the y and z faces: m from the cube-root density, the face
// component a with a random sign, and the in-plane pair (b, w).
struct FaceDirection {
  double m;
  double a;
  double w;
  double b;
};

FaceDirection sampleFaceDirection(RngStream& stream) {
  FaceDirection f;
  const double u1 = rng_uniform(stream);
  f.m = realCubeRoot(u1);
  const double u2 = rng_uniform(stream);
  f.a = std::sqrt(1.0 - f.m * f.m) * signOf((u2 * 2.0) - 1.0);
  const double u3 = rng_uniform(stream);
  f.w = (u3 * 2.0) - 1.0;
  const double u4 = rng_uniform(stream);
  f.b = std::sqrt(1.0 - f.w * f.w) * signOf((u4 * 2.0) - 1.0);
  return f;
}

// Work row of a new trajectory: 1 x cols(sentinel_row), every element copied. The array
// keeps its capacity, so this allocates only on a thread's first trajectory.
void refillWorkRow(const Matrix& sentinel_row, Matrix& work_row) {
  const int32_T n = cols(sentinel_row);
  resize2(work_row, 1, n);
  for (int32_T k = 0; k < n; ++k) work_row.data()[k] = sentinel_row.data()[k];
}

// Whether the integrators of the loop leave the thread's work rows as refillWorkRow makes
// them: theirs (not another), with a sparse scratch, and the loop's sentinel row the very
// copy the integrators restore. The rows are compared once per thread and loop inputs (a
// phase's). When they differ, the integrators are told to read their rows whole: their first
// flight starts from the loop's row, not from the copy.
bool rowsKept(const PhaseLoop& loop, PhaseThreadWork& work) {
  PhaseThreadWork::RowsChecked& c = work.rows_checked;
  const void* integrate = reinterpret_cast<const void*>(loop.integrate);
  if (c.sentinel_row != loop.sentinel_row || c.sentinel_row_copy != loop.shared.sentinel_row_copy ||
      c.integrate != integrate) {
    const Matrix& row = *loop.sentinel_row;
    const Matrix* copy = loop.shared.sentinel_row_copy;
    const bool same = copy != nullptr && rows(row) == 1 && rows(copy) == 1 && cols(row) == cols(copy) &&
                      std::memcmp(row.data(), copy->data(), sizeof(double) * numel(copy)) == 0;
    const bool ours = loop.integrate == integrateTrajectoryLoop || loop.integrate == integrateTrajectoryMatrix;
    c = {loop.sentinel_row, copy, integrate, !same, same && ours};
    // Rows kept for other inputs are not fresh for these.
    work.work_row_fresh = false;
    for (bool& fresh : work.slot_row_fresh) fresh = false;
  }
  if (c.differ) work.scratch.sparse_row = false;  // also after the scratch is sized again
  return c.kept && work.scratch.sparse_row;
}

// The work row of the next trajectory: copied unless the last one left it fresh. Not fresh
// until that trajectory has finished (an error on the way leaves it as it is). The rows are
// checked first: that may tell the integrators to read them whole, and clear `fresh`.
void takeWorkRow(const PhaseLoop& loop, PhaseThreadWork& work, Matrix& row, bool& fresh) {
  const bool kept = rowsKept(loop, work);
  if (!(kept && fresh)) refillWorkRow(*loop.sentinel_row, row);
  fresh = false;
}

}  // namespace

double realCubeRoot(double x) {
  double y = x >= 0.0 ? std::pow(x, kThird) : -std::pow(-x, kThird);
  if (std::isfinite(y) && x != 0.0) {
    const double b = powerOf<3>(y);
    const double d = b - x;
    if (d != 0.0) y = y - d / ((b / y) * 3.0);
  }
  return y;
}

namespace {

// The library's speed density at x, the value each candidate is compared with.
double speedDensity(double x) { return std::exp(0.0 - x * x) * powerOf<4>(x); }

// exp(-x^2) x^4 for 0 <= x <= 5 within 3e-10 of speedDensity (which is at most 0.55): with
// x^2 = k ln2 - r, |r| <= ln2 / 2 (k <= 36), exp(r) from its Taylor polynomial to r^8 (the
// remainder below 4e-10 relative; the roundings add a few 1e-15) scaled by 2^-k. Only compared with a margin far above that error, so any evaluation order will do.
double roughSpeedDensity(double x) {
  const double t = x * x;
  const double round = 0x1.8p52;  // adding it rounds t / ln2 to a whole number
  const double k = (t * 1.4426950408889634 + round) - round;
  const double r = k * 0.6931471805599453 - t;  // exp(-t) = 2^-k exp(r)
  const double r2 = r * r;
  const double r4 = r2 * r2;
  const double p01 = 1.0 + r, p23 = 0.5 + r * (1.0 / 6.0), p45 = 1.0 / 24.0 + r * (1.0 / 120.0),
               p67 = 1.0 / 720.0 + r * (1.0 / 5040.0);
  const double p = (p01 + r2 * p23) + r4 * ((p45 + r2 * p67) + r4 * (1.0 / 40320.0));
  const uint64_t scale_bits = static_cast<uint64_t>(1023 - static_cast<int>(k)) << 52;
  double scale;
  std::memcpy(&scale, &scale_bits, sizeof scale);
  return (p * scale) * (t * t);
}

constexpr double kSpeedMargin = 1e-8;

// Whether candidate x passes against y = kSpeedEnvelope v: from the rough density when it
// is clear of y, else from the library's, so always as speedDensity(x) >= y decides.
bool speedAccepted(double x, double y) {
  const double gap = roughSpeedDensity(x) - y;
  if (gap > kSpeedMargin) return true;
  if (gap < -kSpeedMargin) return false;
  return speedDensity(x) >= y;
}

}  // namespace

double sampleSpeedFactorPlain(emlrtCTX context, RngStream& stream) {
  for (;;) {
    const double u = rng_uniform(stream);
    const double x = kSpeedRange * u;
    const double v = rng_uniform(stream);
    const double y = kSpeedEnvelope * v;
    const bool accepted = speedDensity(x) >= y;
    host::pollInterrupt(context);
    if (accepted) return x;
  }
}

namespace {

// One candidate drawn pair by pair (a pair giving 0 is drawn again): whether it is accepted,
// its factor in x.
inline bool drawSpeedCandidate(emlrtCTX context, RngStream& stream, double& x) {
  const double u = rng_uniform(stream);
  x = kSpeedRange * u;
  const double v = rng_uniform(stream);
  const double y = kSpeedEnvelope * v;
  const bool accepted = speedAccepted(x, y);
  host::pollInterrupt(context);
  return accepted;
}

}  // namespace

// About four candidates per factor: the library's exp and power are asked only for one
// whose rough density lies within kSpeedMargin of its y. The same draws and factor.
double sampleSpeedFactorOneByOne(emlrtCTX context, RngStream& stream) {
  for (double x;;) {
    if (drawSpeedCandidate(context, stream, x)) return x;
  }
}

bool speedCandidateAccepted(double u, double v, bool plain) {
  const double x = kSpeedRange * u;
  const double y = kSpeedEnvelope * v;
  return plain ? speedDensity(x) >= y : speedAccepted(x, y);
}

namespace {

// The start normal (c1, s1 c2, s1 s2) and direction (c3, s3 c4, s3 s4) of a candidate from
// its four angles.
struct StartAngles {
  double theta1, phi1, theta2, phi2;
};
struct StartTrig {
  double s1, c1, s2, c2, s3, c3, s4, c4;
};

StartAngles startAngles(double u1, double u2, double u3, double u4) {
  return {u1 * kPi, u2 * kTwoPi, u3 * kHalfPi, u4 * kTwoPi};
}

// A candidate's four angles from the next four draws, in draw order.
StartAngles drawStartAngles(RngStream& stream) {
  const double u1 = rng_uniform(stream);
  const double u2 = rng_uniform(stream);
  const double u3 = rng_uniform(stream);
  const double u4 = rng_uniform(stream);
  return startAngles(u1, u2, u3, u4);
}

// One function for both samplers, so that both take the library's values the same way.
__attribute__((noinline)) StartTrig libraryTrig(const StartAngles& a) {
  StartTrig t;
  t.s1 = std::sin(a.theta1);
  t.c1 = std::cos(a.theta1);
  t.s2 = std::sin(a.phi1);
  t.c2 = std::cos(a.phi1);
  t.s3 = std::sin(a.theta2);
  t.c3 = std::cos(a.theta2);
  t.s4 = std::sin(a.phi2);
  t.c4 = std::cos(a.phi2);
  return t;
}

// sin and cos of the four angles (each in [0, 2 pi]) within 2e-9: the nearest quarter turn
// taken off, then the Taylor polynomials to r^9 and r^10 on |r| <= pi/4 (the first terms left
// out are below 1.8e-9 and 1.2e-10; the reduction and the roundings add a few 1e-16), each
// summed in a tree (Estrin's scheme) for a short chain of operations. Only compared with a
// margin far above that error, so any evaluation order will do.
// What a candidate is decided by: the scalar product d of the start normal with the direction,
// and g = c3 s3 s1 (the density of an inward candidate is -d g / pi^2).
struct RoughValues {
  double d;
  double g;
};

constexpr double kSin[5] = {1.0, -1.0 / 6.0, 1.0 / 120.0, -1.0 / 5040.0, 1.0 / 362880.0};
constexpr double kCos[6] = {1.0, -0.5, 1.0 / 24.0, -1.0 / 720.0, 1.0 / 40320.0, -1.0 / 3628800.0};

RoughValues roughValuesPlain(const StartAngles& a) {
  const double x[4] = {a.theta1, a.phi1, a.theta2, a.phi2};
  double sn[4], cs[4];
  for (int l = 0; l < 4; ++l) {
    const int n = static_cast<int>(x[l] * (2.0 / kPi) + 0.5);  // x >= 0: the nearest quarter turn
    const double r = x[l] - n * kHalfPi;
    const double r2 = r * r;
    const double r4 = r2 * r2;
    const double r8 = r4 * r4;
    const double sr =
        r * (((kSin[0] + r2 * kSin[1]) + r4 * (kSin[2] + r2 * kSin[3])) + r8 * kSin[4]);
    const double cr =
        ((kCos[0] + r2 * kCos[1]) + r4 * (kCos[2] + r2 * kCos[3])) + r8 * (kCos[4] + r2 * kCos[5]);
    // Quarter turn n: (sin, cos) = (sr, cr), (cr, -sr), (-sr, -cr), (-cr, sr).
    const bool odd = (n & 1) != 0;
    const double sv = odd ? cr : sr;
    const double cv = odd ? sr : cr;
    sn[l] = (n & 2) != 0 ? -sv : sv;
    cs[l] = ((n + 1) & 2) != 0 ? -cv : cv;
  }
  const double s1s3 = sn[0] * sn[2];
  return {s1s3 * (cs[1] * cs[3] + sn[1] * sn[3]) + cs[0] * cs[2], s1s3 * cs[2]};
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
// c0 + r2 c1 in each lane.
__attribute__((target("avx2"))) inline __m256d pairAvx2(__m256d r2, double c0, double c1) {
  return _mm256_add_pd(_mm256_set1_pd(c0), _mm256_mul_pd(r2, _mm256_set1_pd(c1)));
}

// The same polynomials on the four values in the lanes of x. The quarter turn is rounded by
// adding 1.5 * 2^52, which leaves it in the low bits of the sum.
__attribute__((target("avx2"), always_inline)) inline void roughSinCosAvx2(__m256d x, __m256d& sn, __m256d& cs) {
  const __m256d round = _mm256_set1_pd(0x1.8p52);
  const __m256d shifted = _mm256_add_pd(_mm256_mul_pd(x, _mm256_set1_pd(2.0 / kPi)), round);
  const __m256d n = _mm256_sub_pd(shifted, round);
  const __m256d r = _mm256_sub_pd(x, _mm256_mul_pd(n, _mm256_set1_pd(kHalfPi)));
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d r4 = _mm256_mul_pd(r2, r2);
  const __m256d r8 = _mm256_mul_pd(r4, r4);
  const __m256d ps = _mm256_add_pd(_mm256_add_pd(pairAvx2(r2, kSin[0], kSin[1]), _mm256_mul_pd(r4, pairAvx2(r2, kSin[2], kSin[3]))),
                                   _mm256_mul_pd(r8, _mm256_set1_pd(kSin[4])));
  const __m256d cr = _mm256_add_pd(_mm256_add_pd(pairAvx2(r2, kCos[0], kCos[1]), _mm256_mul_pd(r4, pairAvx2(r2, kCos[2], kCos[3]))),
                                   _mm256_mul_pd(r8, pairAvx2(r2, kCos[4], kCos[5])));
  const __m256d sr = _mm256_mul_pd(r, ps);
  const __m256i q = _mm256_castpd_si256(shifted);
  const __m256i one = _mm256_set1_epi64x(1);
  const __m256i two = _mm256_set1_epi64x(2);
  const __m256d odd = _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(q, one), one));
  const __m256d neg_s = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_and_si256(q, two), 62));
  const __m256d neg_c = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_and_si256(_mm256_add_epi64(q, one), two), 62));
  sn = _mm256_xor_pd(_mm256_blendv_pd(sr, cr, odd), neg_s);
  cs = _mm256_xor_pd(_mm256_blendv_pd(cr, sr, odd), neg_c);
}

// The rough values with the four angles of one candidate in the lanes of a vector. The angles
// come in registers and d and g go back in registers: a vector load of four values just
// stored one by one, or a load of a value just stored in a vector, waits for the stores.
__attribute__((target("avx2"))) RoughValues roughValuesAvx2(double theta1, double phi1, double theta2, double phi2) {
  __m256d sn, cs;
  roughSinCosAvx2(_mm256_set_pd(phi2, theta2, phi1, theta1), sn, cs);
  // (c1 c3, c2 c4) and (s1 s3, s2 s4); d = s1 s3 (c2 c4 + s2 s4) + c1 c3.
  const __m128d cc = _mm_mul_pd(_mm256_castpd256_pd128(cs), _mm256_extractf128_pd(cs, 1));
  const __m128d ss = _mm_mul_pd(_mm256_castpd256_pd128(sn), _mm256_extractf128_pd(sn, 1));
  const double cos_diff = _mm_cvtsd_f64(_mm_add_sd(_mm_unpackhi_pd(cc, cc), _mm_unpackhi_pd(ss, ss)));
  const double s1s3 = _mm_cvtsd_f64(ss);
  const double c3 = _mm_cvtsd_f64(_mm256_extractf128_pd(cs, 1));
  return {s1s3 * cos_diff + _mm_cvtsd_f64(cc), s1s3 * c3};
}

inline RoughValues roughValues(const StartAngles& a) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? roughValuesAvx2(a.theta1, a.phi1, a.theta2, a.phi2) : roughValuesPlain(a);
}
#else
inline RoughValues roughValues(const StartAngles& a) { return roughValuesPlain(a); }
#endif

// Scalar product of the start normal with the direction.
double normalDotDirection(const StartTrig& t) {
  return (((t.c4 * t.s3) * t.s1) * t.c2 + t.c3 * t.c1) + ((t.s4 * t.s3) * t.s1) * t.s2;
}
// The density of an inward candidate, to compare with u5 times the envelope.
double orientationDensity(const StartTrig& t, double d) { return (((d * kMinusInvPiSq) * t.c3) * t.s3) * t.s1; }

// With every sine and cosine within 2e-9, the rough d (two factors of at most 1 times a sum
// of two such products, plus a product of two) is within 2e-8 of the library's scalar
// product, and the rough density within 3e-9 of the library's: a rough
// value further than this from the boundary decides as the library's would. A few candidates
// in 10^5 come that close.
constexpr double kRoughMargin = 1e-6;

// The start of the accepted candidate: the first half of the phase's trajectories
// (N_total / 2 >= i + 1) enters through one hemisphere, the rest mirrored in x.
void placeSphereStart(const DomainRecord& domain, double N_total, int32_t i, const StartTrig& t,
                      TrajectoryStart& start, double& launched_count) {
  const double s1 = t.s1, c1 = t.c1, s2 = t.s2, c2 = t.c2, s3 = t.s3, c3 = t.c3, s4 = t.s4, c4 = t.c4;
  const double R = domain.r_sphere;
  const double q = s1 * c2;
  const double w = s1 * s2;
  double p[3];
  if ((N_total / 2.0) >= (static_cast<double>(i) + 1.0)) {
    p[0] = c1 * R;
    start.start_dir[0] = (c3 + c1) - c1;
  } else {
    // Second half: start normal and direction mirrored in x.
    p[0] = (-c1) * R;
    start.start_dir[0] = ((-c1) - c3) - (-c1);
  }
  p[1] = q * R;
  p[2] = w * R;
  start.start_dir[1] = ((c4 * s3) + q) - q;
  start.start_dir[2] = ((s4 * s3) + w) - w;
  launched_count += 1.0;
  for (int c = 0; c < 3; ++c) start.start_pos[c] = domain.centroid[c] + p[c];
}

// A candidate's d and g from rough values, or its d from the library's values when the rough
// one lies within the margin of 0 (library: its density is then the library's too).
struct Candidate {
  RoughValues v;
  bool library;
};

// Inlined, so that d and g stay in registers (a record packed on the stack and read back
// whole waits for its stores).
__attribute__((always_inline)) inline Candidate roughCandidate(const StartAngles& a, const RoughValues& v) {
  Candidate c{v, false};
  if (!(std::fabs(c.v.d) > kRoughMargin)) {
    c.v.d = normalDotDirection(libraryTrig(a));
    c.library = true;
  }
  return c;
}

__attribute__((noinline)) double libraryDensity(const StartAngles& a) {
  const StartTrig t = libraryTrig(a);
  return orientationDensity(t, normalDotDirection(t));
}

// Whether an inward candidate passes against u5 times the envelope, as the library's values
// decide it.
__attribute__((always_inline)) inline bool candidatePasses(const StartAngles& a, const Candidate& c, double u5) {
  const double bound = u5 * kOrientationEnvelope;
  if (c.library) return libraryDensity(a) >= bound;
  const double density = (c.v.d * kMinusInvPiSq) * c.v.g;
  if (!(std::fabs(density - bound) > kRoughMargin)) return libraryDensity(a) >= bound;
  return density >= bound;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
// A candidate whose four pairs of words give nonzero doubles draws eight words; one that
// points outward (d > 0) draws no u5, so the next candidate takes the next eight.
constexpr int kCandidateWords = 8;
constexpr int kBatch = 4;

// The next four candidates of a start as they are drawn when each before them points outward:
// candidate j from words 8j .. 8j + 7. About half the candidates point outward, so the first
// two or so of a batch are decided from it, and every inward one from its values here.
struct CandidateBatch {
  double angle[4][kBatch];  // theta1, phi1, theta2, phi2 of the candidates
  double d[kBatch];
  double g[kBatch];
  unsigned outward;    // bit j: candidate j's rough d lies above the margin (the library's d > 0)
  unsigned drew_zero;  // bit j: a pair of candidate j gave 0 (rng_uniform draws it again)
};

// The doubles of four pairs of words (a in the low half of each 64-bit lane, b in the high):
// a >> 5 and b >> 6 made doubles through the exponent of 2^52 (exact, both below 2^27), then
// the operations of rng_double.
__attribute__((target("avx2"), always_inline)) inline __m256d uniformsAvx2(__m256i pairs) {
  const __m256i exponent = _mm256_set1_epi64x(0x4330000000000000);
  const __m256d two52 = _mm256_set1_pd(0x1p52);
  const __m256i high = _mm256_srli_epi64(_mm256_and_si256(pairs, _mm256_set1_epi64x(0xFFFFFFFF)), 5);
  const __m256i low = _mm256_srli_epi64(pairs, 38);
  const __m256d a = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(high, exponent)), two52);
  const __m256d b = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(low, exponent)), two52);
  return _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(a, _mm256_set1_pd(kRngHighScale)), b), _mm256_set1_pd(kRngUnit));
}

// The batch from the four draws of each candidate (u[m]: draw m of the four, in the lanes):
// the angles as startAngles forms them, the rough values in the lanes.
__attribute__((target("avx2"), always_inline)) inline void candidateBatchAvx2(const __m256d u[4], CandidateBatch& out) {
  const double scale[4] = {kPi, kTwoPi, kHalfPi, kTwoPi};
  __m256d x[4];
  __m256d zero = _mm256_setzero_pd();
  for (int m = 0; m < 4; ++m) {
    zero = _mm256_or_pd(zero, _mm256_cmp_pd(u[m], _mm256_setzero_pd(), _CMP_EQ_OQ));
    x[m] = _mm256_mul_pd(u[m], _mm256_set1_pd(scale[m]));
    _mm256_storeu_pd(out.angle[m], x[m]);
  }
  // d = s1 s3 cos(phi1 - phi2) + c1 c3 and g = s1 s3 c3: three rough sines and cosines per
  // candidate. |phi1 - phi2| <= 2 pi is rounded by at most 4.5e-16, so its cosine too is
  // within the error of the others.
  __m256d s1, c1, s3, c3, sd, cd;
  roughSinCosAvx2(x[0], s1, c1);
  roughSinCosAvx2(x[2], s3, c3);
  roughSinCosAvx2(_mm256_andnot_pd(_mm256_set1_pd(-0.0), _mm256_sub_pd(x[1], x[3])), sd, cd);
  const __m256d s1s3 = _mm256_mul_pd(s1, s3);
  const __m256d d = _mm256_add_pd(_mm256_mul_pd(s1s3, cd), _mm256_mul_pd(c1, c3));
  _mm256_storeu_pd(out.d, d);
  _mm256_storeu_pd(out.g, _mm256_mul_pd(s1s3, c3));
  out.outward = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(d, _mm256_set1_pd(kRoughMargin), _CMP_GT_OQ)));
  out.drew_zero = static_cast<unsigned>(_mm256_movemask_pd(zero));
}

// Turns 64-bit elements: out[m] holds element m of c[0..3].
__attribute__((target("avx2"), always_inline)) inline void transpose4x64(const __m256i c[4], __m256i out[4]) {
  const __m256i t0 = _mm256_unpacklo_epi64(c[0], c[1]);
  const __m256i t1 = _mm256_unpackhi_epi64(c[0], c[1]);
  const __m256i t2 = _mm256_unpacklo_epi64(c[2], c[3]);
  const __m256i t3 = _mm256_unpackhi_epi64(c[2], c[3]);
  out[0] = _mm256_permute2x128_si256(t0, t2, 0x20);
  out[1] = _mm256_permute2x128_si256(t1, t3, 0x20);
  out[2] = _mm256_permute2x128_si256(t0, t2, 0x31);
  out[3] = _mm256_permute2x128_si256(t1, t3, 0x31);
}

// The batch from the 32 words at w, candidate j's four pairs at 8j.
__attribute__((target("avx2"))) void candidateBatchAvx2(const uint32_t* w, CandidateBatch& out) {
  __m256i c[kBatch], pairs[4];
  for (int j = 0; j < kBatch; ++j) c[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + kCandidateWords * j));
  transpose4x64(c, pairs);
  __m256d u[4];
  for (int m = 0; m < 4; ++m) u[m] = uniformsAvx2(pairs[m]);
  candidateBatchAvx2(u, out);
}

// Whether candidate j of a batch (its draws not 0) points inward: the angles and the candidate
// for the density test left in a and c.
__attribute__((always_inline)) inline bool batchCandidateInward(const CandidateBatch& b, int j, StartAngles& a,
                                                                Candidate& c) {
  a = {b.angle[0][j], b.angle[1][j], b.angle[2][j], b.angle[3][j]};
  if (((b.outward >> j) & 1u) != 0) return false;
  c = roughCandidate(a, {b.d[j], b.g[j]});
  return c.v.d <= 0.0;
}

// sampleSphereStart with candidates decided four at a time where the words allow: a batch
// from the next 32 words, the outward candidates at its head drawn with one skip, the first
// other one decided from its rough values as one at a time (drawing u5), and the next batch
// from the words after it. Near the end of a block, after a pair that gave 0, and for the last
// allowed candidate, one candidate at a time. The same draws, decisions and start.
__attribute__((target("avx2"))) void sphereStartAvx2(emlrtCTX context, RngStream& stream, const DomainRecord& domain,
                                                     double N_total, int32_t i, TrajectoryStart& start,
                                                     double& launched_count) {
  StartAngles a;
  int k = 1;  // the candidate to decide
  for (;;) {
    const uint32_t* w = k + kBatch <= kMaxOrientationCandidates ? rng_peek(stream, kBatch * kCandidateWords) : nullptr;
    if (w != nullptr) {
      CandidateBatch b;
      candidateBatchAvx2(w, b);
      const unsigned rejected = b.outward & ~b.drew_zero;
      const int j = __builtin_ctz(~rejected);  // candidates rejected in a row (rejected < 16)
      if (j > 0) {
        rng_skip(stream, j * kCandidateWords);
        k += j;
        host::pollInterrupt(context);
      }
      if (j == kBatch) continue;
      if (((b.drew_zero >> j) & 1u) == 0) {
        rng_skip(stream, kCandidateWords);
        Candidate c;
        if (batchCandidateInward(b, j, a, c) && candidatePasses(a, c, rng_uniform(stream))) break;
        host::pollInterrupt(context);
        ++k;
        continue;
      }
    }
    a = drawStartAngles(stream);
    if (k == kMaxOrientationCandidates) break;
    const Candidate c = roughCandidate(a, roughValuesAvx2(a.theta1, a.phi1, a.theta2, a.phi2));
    if (c.v.d <= 0.0 && candidatePasses(a, c, rng_uniform(stream))) break;
    host::pollInterrupt(context);
    ++k;
  }
  start.speed_factor = sampleSpeedFactor(context, stream);
  placeSphereStart(domain, N_total, i, libraryTrig(a), start, launched_count);
}

// Four speed candidates from the next 16 words, candidate j from words 4j .. 4j + 3 (u, then v;
// a candidate draws no more when its pairs give nonzero doubles), with the rough decisions.
struct SpeedBatch {
  double x[kBatch];
  double y[kBatch];
  unsigned accepted;   // bit j: the rough density lies above y by more than the margin
  unsigned rejected;   // bit j: below y by more than the margin
  unsigned drew_zero;  // bit j: a pair of candidate j gave 0
};
constexpr int kSpeedWords = 4;

// roughSpeedDensity in the lanes (x in [0, 5]): the scale 2^-k from the bits of the rounded k.
__attribute__((target("avx2"), always_inline)) inline __m256d roughSpeedDensityAvx2(__m256d x) {
  const __m256d t = _mm256_mul_pd(x, x);
  const __m256d round = _mm256_set1_pd(0x1.8p52);
  const __m256d shifted = _mm256_add_pd(_mm256_mul_pd(t, _mm256_set1_pd(1.4426950408889634)), round);
  const __m256d k = _mm256_sub_pd(shifted, round);
  const __m256d r = _mm256_sub_pd(_mm256_mul_pd(k, _mm256_set1_pd(0.6931471805599453)), t);
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d r4 = _mm256_mul_pd(r2, r2);
  const __m256d p01 = pairAvx2(r, 1.0, 1.0), p23 = pairAvx2(r, 0.5, 1.0 / 6.0),
                p45 = pairAvx2(r, 1.0 / 24.0, 1.0 / 120.0), p67 = pairAvx2(r, 1.0 / 720.0, 1.0 / 5040.0);
  const __m256d p = _mm256_add_pd(
      _mm256_add_pd(p01, _mm256_mul_pd(r2, p23)),
      _mm256_mul_pd(r4, _mm256_add_pd(_mm256_add_pd(p45, _mm256_mul_pd(r2, p67)),
                                      _mm256_mul_pd(r4, _mm256_set1_pd(1.0 / 40320.0)))));
  const __m256i k_int = _mm256_sub_epi64(_mm256_castpd_si256(shifted), _mm256_castpd_si256(round));
  const __m256d scale = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_sub_epi64(_mm256_set1_epi64x(1023), k_int), 52));
  return _mm256_mul_pd(_mm256_mul_pd(p, scale), _mm256_mul_pd(t, t));
}

// The batch from the candidates' draws u and v in the lanes: x and y as the sampler forms them.
__attribute__((target("avx2"), always_inline)) inline void speedBatchAvx2(__m256d u, __m256d v, SpeedBatch& out) {
  const __m256d x = _mm256_mul_pd(_mm256_set1_pd(kSpeedRange), u);
  const __m256d y = _mm256_mul_pd(_mm256_set1_pd(kSpeedEnvelope), v);
  _mm256_storeu_pd(out.x, x);
  _mm256_storeu_pd(out.y, y);
  const __m256d gap = _mm256_sub_pd(roughSpeedDensityAvx2(x), y);
  out.accepted = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(gap, _mm256_set1_pd(kSpeedMargin), _CMP_GT_OQ)));
  out.rejected = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(gap, _mm256_set1_pd(-kSpeedMargin), _CMP_LT_OQ)));
  const __m256d zero = _mm256_or_pd(_mm256_cmp_pd(u, _mm256_setzero_pd(), _CMP_EQ_OQ),
                                    _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_EQ_OQ));
  out.drew_zero = static_cast<unsigned>(_mm256_movemask_pd(zero));
}

// The batch from the 16 words at w: the pairs (u0, v0, u1, v1) and (u2, v2, u3, v3) turned
// into the u and v of the four candidates in order.
__attribute__((target("avx2"))) void speedBatchAvx2(const uint32_t* w, SpeedBatch& out) {
  const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
  const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 8));
  const __m256i u = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(c0, c1), 0xD8);
  const __m256i v = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(c0, c1), 0xD8);
  speedBatchAvx2(uniformsAvx2(u), uniformsAvx2(v), out);
}

// Whether candidate j of a batch (its draws not 0) is accepted.
__attribute__((always_inline)) inline bool batchSpeedAccepted(const SpeedBatch& b, int j) {
  if (((b.rejected >> j) & 1u) != 0) return false;
  return ((b.accepted >> j) & 1u) != 0 || speedDensity(b.x[j]) >= b.y[j];
}

// sampleSpeedFactorOneByOne with four candidates decided at a time where the words allow:
// the rejected ones at the head of a batch drawn with one skip, the first other one accepted
// by its rough density or, close to its y, by the library's. The same draws and factor.
__attribute__((target("avx2"))) double speedFactorAvx2(emlrtCTX context, RngStream& stream) {
  for (;;) {
    const uint32_t* w = rng_peek(stream, kBatch * kSpeedWords);
    if (w != nullptr) {
      SpeedBatch b;
      speedBatchAvx2(w, b);
      const int j = __builtin_ctz(~(b.rejected & ~b.drew_zero));  // rejected in a row (< 16)
      rng_skip(stream, j * kSpeedWords);
      host::pollInterrupt(context);
      if (j == kBatch) continue;
      if (((b.drew_zero >> j) & 1u) == 0) {
        rng_skip(stream, kSpeedWords);
        if (batchSpeedAccepted(b, j)) return b.x[j];
        continue;
      }
    }
    double x;
    if (drawSpeedCandidate(context, stream, x)) return x;
  }
}

__attribute__((target("avx2"))) void sphereBatchDecisions(const double u[kBatch][4], const double u5[kBatch],
                                                          bool inward[kBatch], bool passes[kBatch]) {
  __m256d draws[4];
  for (int m = 0; m < 4; ++m) draws[m] = _mm256_set_pd(u[3][m], u[2][m], u[1][m], u[0][m]);
  CandidateBatch b;
  candidateBatchAvx2(draws, b);
  for (int j = 0; j < kBatch; ++j) {
    StartAngles a;
    Candidate c;
    inward[j] = batchCandidateInward(b, j, a, c);
    passes[j] = inward[j] && candidatePasses(a, c, u5[j]);
  }
}

__attribute__((target("avx2"))) void speedBatchDecisions(const double u[kBatch], const double v[kBatch],
                                                         bool accepted[kBatch]) {
  SpeedBatch b;
  speedBatchAvx2(_mm256_loadu_pd(u), _mm256_loadu_pd(v), b);
  for (int j = 0; j < kBatch; ++j) accepted[j] = batchSpeedAccepted(b, j);
}
#endif

}  // namespace

void sampleSphereStartPlain(emlrtCTX context, RngStream& stream, const DomainRecord& domain,
                            double N_total, int32_t i, TrajectoryStart& start, double& launched_count) {
  StartTrig t;
  for (int k = 1;; ++k) {
    t = libraryTrig(drawStartAngles(stream));
    const double d = normalDotDirection(t);
    if (k == kMaxOrientationCandidates) break;
    if (d <= 0.0) {
      const double u5 = rng_uniform(stream);
      if (orientationDensity(t, d) >= u5 * kOrientationEnvelope) break;
    }
    host::pollInterrupt(context);
  }
  start.speed_factor = sampleSpeedFactorPlain(context, stream);
  placeSphereStart(domain, N_total, i, t, start, launched_count);
}

// The plain sampler decides each candidate from the library's sines and cosines; most
// candidates (about nine per start) are rejected, and their library calls were about a tenth
// of a small ion's time. Here a candidate is decided from rough values when these are clear
// of the boundary, from the library's otherwise, and the accepted one takes the library's:
// the same draws, the same decisions, the same start.
void sampleSphereStartOneByOne(emlrtCTX context, RngStream& stream, const DomainRecord& domain,
                               double N_total, int32_t i, TrajectoryStart& start, double& launched_count) {
  StartAngles a;
  for (int k = 1;; ++k) {
    a = drawStartAngles(stream);
    if (k == kMaxOrientationCandidates) break;
    const Candidate c = roughCandidate(a, roughValues(a));
    if (c.v.d <= 0.0 && candidatePasses(a, c, rng_uniform(stream))) break;
    host::pollInterrupt(context);
  }
  start.speed_factor = sampleSpeedFactor(context, stream);
  placeSphereStart(domain, N_total, i, libraryTrig(a), start, launched_count);
}

bool sphereStartInBatches() {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

double sampleSpeedFactor(emlrtCTX context, RngStream& stream) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
  if (sphereStartInBatches()) return speedFactorAvx2(context, stream);
#endif
  return sampleSpeedFactorOneByOne(context, stream);
}

void sampleSphereStart(emlrtCTX context, RngStream& stream, const DomainRecord& domain,
                       double N_total, int32_t i, TrajectoryStart& start, double& launched_count) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
  if (sphereStartInBatches()) {
    sphereStartAvx2(context, stream, domain, N_total, i, start, launched_count);
    return;
  }
#endif
  sampleSphereStartOneByOne(context, stream, domain, N_total, i, start, launched_count);
}

namespace {

Candidate candidateBy(const StartAngles& a, CandidatePath path) {
  return roughCandidate(a, path == CandidatePath::RoughPortable ? roughValuesPlain(a) : roughValues(a));
}

}  // namespace

bool sphereCandidateInward(const double u[4], CandidatePath path) {
  const StartAngles a = startAngles(u[0], u[1], u[2], u[3]);
  if (path == CandidatePath::Library) return normalDotDirection(libraryTrig(a)) <= 0.0;
  return candidateBy(a, path).v.d <= 0.0;
}

void sphereCandidatesInBatch(const double u[4][4], const double u5[4], bool inward[4], bool passes[4]) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
  if (sphereStartInBatches()) {
    sphereBatchDecisions(u, u5, inward, passes);
    return;
  }
#endif
  for (int j = 0; j < 4; ++j) {
    inward[j] = sphereCandidateInward(u[j], CandidatePath::Rough);
    passes[j] = inward[j] && sphereCandidatePasses(u[j], u5[j], CandidatePath::Rough);
  }
}

void speedCandidatesInBatch(const double u[4], const double v[4], bool accepted[4]) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
  if (sphereStartInBatches()) {
    speedBatchDecisions(u, v, accepted);
    return;
  }
#endif
  for (int j = 0; j < 4; ++j) accepted[j] = speedCandidateAccepted(u[j], v[j], false);
}

bool sphereCandidatePasses(const double u[4], double u5, CandidatePath path) {
  const StartAngles a = startAngles(u[0], u[1], u[2], u[3]);
  if (path == CandidatePath::Library) return libraryDensity(a) >= u5 * kOrientationEnvelope;
  return candidatePasses(a, candidateBy(a, path), u5);
}

void sampleFaceXStart(emlrtCTX context, RngStream& stream, const DomainRecord& domain,
                      TrajectoryStart& start, double& launched_count) {
  start.speed_factor = sampleSpeedFactor(context, stream);
  const double u1 = rng_uniform(stream);
  const double cx = realCubeRoot(1.0 - (u1 * 2.0));
  const double s = std::sqrt(1.0 - cx * cx);
  const double u2 = rng_uniform(stream);
  const double phi = u2 * kTwoPi;
  start.start_dir[0] = cx;
  start.start_dir[1] = std::cos(phi) * s;
  start.start_dir[2] = std::sin(phi) * s;
  launched_count += 1.0;
  const double u5 = rng_uniform(stream);
  start.start_pos[1] = u5 * domain.dom_len[1] + domain.dom_lo[1];
  const double u6 = rng_uniform(stream);
  start.start_pos[2] = u6 * domain.dom_len[2] + domain.dom_lo[2];
  start.start_pos[0] = cx >= 0.0 ? domain.dom_lo[0] : domain.dom_hi[0];
}

namespace {

// Faces normal to y (face = 1, across = 2) or to z (face = 2, across = 1): the same draws,
// the direction's face component a on the face axis and w m on the other.
void sampleFaceStartAcrossX(emlrtCTX context, RngStream& stream, const DomainRecord& domain, int face,
                            int across, TrajectoryStart& start, double& launched_count) {
  const FaceDirection f = sampleFaceDirection(stream);
  start.start_dir[0] = f.b * f.m;
  start.start_dir[face] = f.a;
  start.start_dir[across] = f.w * f.m;
  start.speed_factor = sampleSpeedFactor(context, stream);
  launched_count += 1.0;
  const double u7 = rng_uniform(stream);
  start.start_pos[0] = u7 * domain.dom_len[0] + domain.dom_lo[0];
  const double u8 = rng_uniform(stream);
  start.start_pos[across] = u8 * domain.dom_len[across] + domain.dom_lo[across];
  start.start_pos[face] = f.a >= 0.0 ? domain.dom_lo[face] : domain.dom_hi[face];
}

}  // namespace

void sampleFaceYStart(emlrtCTX context, RngStream& stream, const DomainRecord& domain,
                      TrajectoryStart& start, double& launched_count) {
  sampleFaceStartAcrossX(context, stream, domain, 1, 2, start, launched_count);
}

void sampleFaceZStart(emlrtCTX context, RngStream& stream, const DomainRecord& domain,
                      TrajectoryStart& start, double& launched_count) {
  sampleFaceStartAcrossX(context, stream, domain, 2, 1, start, launched_count);
}

TrajectoryShared makeTrajectoryShared(const KernelParams& params, const PreparedIon& ion,
                                      const DomainRecord& domain) {
  TrajectoryShared s{};
  s.sentinel_row_copy = &ion.sentinel_row_copy;
  s.contact_radius_sq = &ion.contact_radius_sq;
  s.atom_ones = &ion.atom_ones;
  s.contact_radius = &ion.contact_radius;
  s.charge_q = &ion.charge_q;
  s.charge_sq = &domain.charge_sq;
  s.charged_idx = &ion.charged_idx;
  s.charge_pos_m = &ion.charge_pos_m;
  s.atom_xyz = &ion.atom_xyz;
  s.charge_ones = &domain.charge_ones;
  s.strong_charge_idx = &domain.strong_charge_idx;
  s.dom_bounds_m = domain.dom_bounds_m;
  s.n_charged = domain.n_charged;
  s.deltatenhance = params.deltatenhance;
  s.random_C = params.random_C;
  s.diffusive = params.diffusive;
  s.r_single_m = domain.r_single_m;
  s.Force_const = params.Force_const;
  s.dt_base = domain.dt_base;
  s.a = params.a;
  s.m_gas = params.m_gas;
  s.v_c = params.v_c;
  s.v_c2 = params.v_c2;
  s.v_c_return = params.v_c_return;
  s.Number_atoms = params.Number_atoms;
  s.flight_limit = params.multiplier;
  s.v_c_t = params.v_c_t;
  s.has_strong_charge = domain.has_strong_charge != 0;
  return s;
}

namespace {

double trajectorySeed(const PhaseLoop& loop, int32_t i) {
  return (static_cast<double>(i) + 1.0) + loop.phase_seed_base;
}

// The stream of trajectory i, as rng_seed(stream, trajectorySeed(i)) would seed it, in the
// thread's pool of streams; the streams of the next few trajectories (to the end of the
// thread's chunk) are seeded together on the way, into entries none of held[0 .. held_count)
// is (the streams of the trajectories in flight). A trajectory asked for again has its stream
// seeded again.
RngStream& seededStream(const PhaseLoop& loop, int32_t i, PhaseThreadWork& work, RngStream* const* held,
                        int held_count) {
  const int32_t at = i - work.first_seeded;
  if (i < work.first_seeded || at >= work.seeded_count || ((work.seeded_taken >> at) & 1u) != 0) {
    const int32_t end = work.seed_end > i && work.seed_end <= loop.count ? work.seed_end : loop.count;
    const int32_t count = std::min<int32_t>(kRngLanes, end - i);
    RngStream* into[kRngLanes];
    uint32_t seeds[kRngLanes];
    int32_t n = 0;
    for (int e = 0; e < PhaseThreadWork::kStreamPool && n < count; ++e) {
      RngStream* s = &work.streams[e];
      bool busy = false;
      for (int h = 0; h < held_count; ++h) busy |= held[h] == s;
      if (busy) continue;
      work.seeded_entry[n] = static_cast<uint8_t>(e);
      into[n] = s;
      seeds[n] = rng_seed_word(trajectorySeed(loop, i + n));
      ++n;
    }
    rng_seed_streams(into, seeds, n);
    work.first_seeded = i;
    work.seeded_count = n;
    work.seeded_taken = 0;
  }
  const int32_t k = i - work.first_seeded;
  work.seeded_taken |= 1u << k;
  return work.streams[work.seeded_entry[k]];
}

// Samples the start of trajectory i from its stream.
void sampleStart(emlrtCTX context, const PhaseLoop& loop, int32_t i, RngStream& stream,
                 TrajectoryStart& start, double& launched_count) {
  switch (loop.kind) {
    case PhaseKind::SpherePhase:
      sampleSphereStart(context, stream, *loop.domain, loop.N_total, i, start, launched_count);
      break;
    case PhaseKind::FaceXPhase:
      sampleFaceXStart(context, stream, *loop.domain, start, launched_count);
      break;
    case PhaseKind::FaceYPhase:
      sampleFaceYStart(context, stream, *loop.domain, start, launched_count);
      break;
    case PhaseKind::FaceZPhase:
      sampleFaceZStart(context, stream, *loop.domain, start, launched_count);
      break;
  }
}

void storeResult(const PhaseLoop& loop, int32_t i, const double result_row[3]) {
  for (int32_T c = 0; c < 3; ++c) at(*loop.result, i, c) = result_row[c];
}

// K trajectories of the range in flight at once. Each slot holds one trajectory with its own
// record, work row, stream and result row; the steps of the slots follow each other in one
// loop body, and a slot whose trajectory ends takes the next index of the range. The field
// object and the scratch are shared: neither keeps anything from one step to the next.
// A thread's trajectories in flight, one per slot, each with its own record and result row
// (and the work record's work row and stream of its slot), for both side-by-side drivers.
template <class Field, class Source, int N>
struct Slots {
  emlrtCTX context;
  const PhaseLoop& loop;
  Source& source;
  PhaseThreadWork& work;
  Field& field;
  traj::Trajectory t[N];
  double result[N][3];
  int32_t index[N];
  RngStream* stream[N];  // the stream slot k's trajectory draws from, nullptr while it has none

  void finish(int k) {
    traj::finishTrajectory(field, t[k]);
    work.slot_row_fresh[k] = rowsKept(loop, work);
    storeResult(loop, index[k], result[k]);
    host::pollInterrupt(context);
  }
  // The next trajectory that needs steps into slot k; those that need none end on the way.
  bool fill(int k) {
    int32_t i;
    for (stream[k] = nullptr; source(i); stream[k] = nullptr) {
      RngStream& s = seededStream(loop, i, work, stream, N);
      stream[k] = &s;
      TrajectoryStart start;
      sampleStart(context, loop, i, s, start, work.launched_count);
      for (double& r : result[k]) r = 0.0;
      takeWorkRow(loop, work, work.slot_row[k], work.slot_row_fresh[k]);
      t[k] = traj::bindTrajectory(context, loop.shared, work.scratch, result[k], work.slot_row[k],
                                  start.speed_factor, start.start_pos, start.start_dir, s);
      index[k] = i;
      if (traj::beginTrajectory(field, t[k])) return true;
      finish(k);
    }
    return false;
  }
};

template <class Field, int K, class Source>
void runSideBySide(emlrtCTX context, const PhaseLoop& loop, Source& source, PhaseThreadWork& work,
                   Field& field) {
  Slots<Field, Source, K> slots{context, loop, source, work, field, {}, {}, {}, {}};
  traj::Trajectory (&t)[K] = slots.t;
  bool active[K];
  auto finish = [&](int k) { slots.finish(k); };
  auto fill = [&](int k) { return slots.fill(k); };

  int live = 0;
  for (int k = 0; k < K; ++k) live += (active[k] = fill(k)) ? 1 : 0;
  while (live > 0) {
    traj::FlightEnd e[K];
    bool stepped = false;
    if constexpr (std::is_same_v<Field, traj::MatrixField>) {
      if (live >= 2) {
        // The live trajectories' fields in one pass over the charges: three or four with the
        // points in the lanes of the vectors, two paired.
        host::pollInterrupt(context);
        traj::Trajectory* live_t[K] = {};
        int slot[K];
        int m = 0;
        for (int k = 0; k < K; ++k) {
          e[k] = traj::FlightEnd::InFlight;
          if (active[k]) live_t[m] = &t[k], slot[m++] = k;
        }
        traj::Vec3 a_old[K];
        if (m >= 3) {
          traj::stepMotion4(field, live_t, m, a_old);
        } else {
          traj::stepMotionPair(field, *live_t[0], *live_t[1], a_old[0], a_old[1]);
        }
        for (int j = 0; j < m; ++j) e[slot[j]] = traj::stepTail(field, t[slot[j]], a_old[j]);
        stepped = true;
      }
    }
    if (!stepped && live == 1) {
      // The range is spent (a slot empties only then): the last trajectory's flight alone.
      for (int k = 0; k < K; ++k) {
        e[k] = traj::FlightEnd::InFlight;
        if (active[k]) {
          while ((e[k] = traj::flightStep(field, t[k])) == traj::FlightEnd::InFlight) {
          }
        }
      }
    } else if (!stepped) {
      for (int k = 0; k < K; ++k) e[k] = active[k] ? traj::flightStep(field, t[k]) : traj::FlightEnd::InFlight;
    }
    for (int k = 0; k < K; ++k) {
      if (e[k] == traj::FlightEnd::InFlight || traj::endFlight(field, t[k], e[k])) continue;
      finish(k);
      if (!(active[k] = fill(k))) --live;
    }
  }
}

// One-charge trajectories of the loop form in the vector lanes of stepInLanes, `groups` sets of
// four. A lane keeps its trajectory's step state from event to event; at an event only the
// lanes that have one leave the vectors: the step's tail (the contact check), the end of the
// flight, or the next trajectory, and back in.
template <class Source>
void runInLanes(emlrtCTX context, int groups, const PhaseLoop& loop, Source& source, PhaseThreadWork& work,
                traj::LoopField& field) {
  constexpr int kLanes = traj::kMaxLanes;
  static_assert(kLanes <= kMaxSideBySide, "a work row and stream for every lane");
  const int n = traj::kStepLanes * groups;
  Slots<traj::LoopField, Source, kLanes> slots{context, loop, source, work, field, {}, {}, {}, {}};
  traj::Trajectory (&t)[kLanes] = slots.t;
  traj::StepLanes lanes;
  auto finish = [&](int k) { slots.finish(k); };
  // The next trajectory that needs steps into lane k, into the vectors.
  auto fill = [&](int k) {
    if (!slots.fill(k)) return false;
    traj::loadLane(lanes, k, t[k]);
    return true;
  };

  unsigned live = 0;
  for (int k = 0; k < n; ++k) live |= fill(k) ? 1u << k : 0u;
  if (live == 0) return;
  // A lane without a trajectory steps a copy of a live one (sane values, no library powers);
  // what it gives is not used.
  auto park = [&](int k) { traj::loadLane(lanes, k, t[__builtin_ctz(live)]); };
  for (int k = 0; k < n; ++k) {
    if (((live >> k) & 1) == 0) park(k);
  }
  while (live != 0) {
    unsigned events = traj::stepInLanes(context, loop.shared, lanes, groups, live);
    while (events != 0) {
      const int k = __builtin_ctz(events);
      events &= events - 1;
      traj::Vec3 a_old;
      traj::storeLane(lanes, k, t[k], a_old);
      const traj::FlightEnd e = traj::stepTail(field, t[k], a_old);
      if (e == traj::FlightEnd::InFlight || traj::endFlight(field, t[k], e)) {
        traj::loadLane(lanes, k, t[k]);
        continue;
      }
      finish(k);
      if (!fill(k)) {
        live &= ~(1u << k);
        if (live != 0) park(k);
      }
    }
  }
}

template <class Field, class Source>
void runSideBySide(emlrtCTX context, int slots, const PhaseLoop& loop, Source& source, PhaseThreadWork& work,
                   Field& field) {
  if constexpr (std::is_same_v<Field, traj::LoopField>) {
    if (slots >= traj::kStepLanes && traj::stepLanesApply(loop.shared)) {
      runInLanes(context, slots >= traj::kMaxLanes ? traj::kMaxLaneGroups : 1, loop, source, work, field);
      return;
    }
  }
  switch (std::min(slots, 4)) {
    case 2:
      runSideBySide<Field, 2>(context, loop, source, work, field);
      break;
    case 3:
      runSideBySide<Field, 3>(context, loop, source, work, field);
      break;
    default:
      runSideBySide<Field, 4>(context, loop, source, work, field);
      break;
  }
}

// The trajectories from `source` (a callable handing out the next index, false when there is
// none) on the calling thread, side by side as the phase asks; false when the phase runs them
// one at a time.
template <class Source>
bool runSideBySide(emlrtCTX context, const PhaseLoop& loop, Source& source, PhaseThreadWork& work) {
  if (loop.side_by_side == 1) return false;
  if (loop.integrate == integrateTrajectoryLoop) {
    const int slots = loop.side_by_side > 1 ? loop.side_by_side
                                            : (traj::stepLanesApply(loop.shared) ? traj::kMaxLanes : 2);
    traj::LoopField field(context, loop.shared);
    runSideBySide(context, slots, loop, source, work, field);
    return true;
  }
  if (loop.integrate == integrateTrajectoryMatrix) {
    // Four with the AVX2 kernel (its four-point form is the cheapest per point), else two.
    const int slots = loop.side_by_side > 1 ? loop.side_by_side
                                            : (traj::bestMatrixKernel() == traj::MatrixKernel::Avx2 ? 4 : 2);
    traj::MatrixField field(context, loop.shared, work.scratch);
    runSideBySide(context, slots, loop, source, work, field);
    return true;
  }
  return false;
}

}  // namespace

int defaultSideBySide() {
  static const int lanes = [] {
    const char* v = std::getenv("QUINTAREL_SIDE_BY_SIDE");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n >= 1 && n <= kMaxSideBySide ? n : 0;
  }();
  return lanes;
}

void launchTrajectory(emlrtCTX context, const PhaseLoop& loop, int32_t i, PhaseThreadWork& work) {
  RngStream& stream = seededStream(loop, i, work, nullptr, 0);

  TrajectoryStart start;
  sampleStart(context, loop, i, stream, start, work.launched_count);

  double result_row[3] = {0.0, 0.0, 0.0};
  takeWorkRow(loop, work, work.work_row, work.work_row_fresh);
  loop.integrate(context, loop.shared, work.scratch, result_row, work.work_row, start.speed_factor,
                 start.start_pos, start.start_dir, stream);
  work.work_row_fresh = rowsKept(loop, work);
  storeResult(loop, i, result_row);

  host::pollInterrupt(context);
}

void launchTrajectoryRange(emlrtCTX context, const PhaseLoop& loop, int32_t first, int32_t end,
                           PhaseThreadWork& work) {
  work.seed_end = end;
  if (end - first > 1) {
    int32_t next = first;
    auto source = [&](int32_t& i) {
      if (next >= end) return false;
      i = next++;
      return true;
    };
    if (runSideBySide(context, loop, source, work)) return;
  }
  for (int32_t i = first; i < end; ++i) launchTrajectory(context, loop, i, work);
}

int32_t TrajectoryChunks::chunkSize(int32_t left) const {
  // A share of what is left that shrinks with it: whole chunks until every thread has about
  // two left, then halving towards single trajectories.
  const int32_t share = left / (2 * threads);
  return std::clamp<int32_t>(share, 1, kTrajectoryChunk);
}

int loopThreads(int64_t trajectories, int threads) {
  return static_cast<int>(std::clamp<int64_t>(trajectories, 1, std::max(threads, 1)));
}

bool TrajectoryChunks::claim(int32_t& first, int32_t& end) {
  int32_t at = next.load(std::memory_order_relaxed);
  int32_t size = 0;
  do {
    if (at >= count) return false;
    size = chunkSize(count - at);
  } while (!next.compare_exchange_weak(at, at + size, std::memory_order_relaxed));
  first = at;
  end = at + size;
  return true;
}

void launchTrajectoryChunks(emlrtCTX context, const PhaseLoop& loop, TrajectoryChunks& chunks,
                            PhaseThreadWork& work) {
  int32_t next = 0;
  int32_t end = 0;
  auto source = [&](int32_t& i) {
    if (next >= end) {
      if (!chunks.claim(next, end)) return false;
      // Alone, the thread runs the trajectories after its chunk too: the small chunks at the
      // end are seeded in one batch.
      work.seed_end = chunks.threads > 1 ? end : loop.count;
    }
    i = next++;
    return true;
  };
  if (runSideBySide(context, loop, source, work)) return;
  int32_t i;
  while (source(i)) launchTrajectory(context, loop, i, work);
}

}  // namespace qt
