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

// About four candidates per factor: the library's exp and power are asked only for one
// whose rough density lies within kSpeedMargin of its y. The same draws and factor.
double sampleSpeedFactor(emlrtCTX context, RngStream& stream) {
  for (;;) {
    const double u = rng_uniform(stream);
    const double x = kSpeedRange * u;
    const double v = rng_uniform(stream);
    const double y = kSpeedEnvelope * v;
    const bool accepted = speedAccepted(x, y);
    host::pollInterrupt(context);
    if (accepted) return x;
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

// The same polynomials with the four angles in the lanes of one AVX2 vector. The quarter turn
// is rounded by adding 1.5 * 2^52, which leaves it in the low bits of the sum. The angles come
// in registers and d and g go back in registers: a vector load of four values just stored one
// by one, or a load of a value just stored in a vector, waits for the stores.
__attribute__((target("avx2"))) RoughValues roughValuesAvx2(double theta1, double phi1, double theta2, double phi2) {
  const __m256d x = _mm256_set_pd(phi2, theta2, phi1, theta1);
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
  const __m256d sv = _mm256_blendv_pd(sr, cr, odd);
  const __m256d cv = _mm256_blendv_pd(cr, sr, odd);
  const __m256d sn = _mm256_xor_pd(sv, neg_s);
  const __m256d cs = _mm256_xor_pd(cv, neg_c);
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
void sampleSphereStart(emlrtCTX context, RngStream& stream, const DomainRecord& domain,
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

// The stream of trajectory i, as rng_seed(stream, trajectorySeed(i)) would seed it, among the
// thread's seeded streams; the streams of the next few trajectories are seeded together on
// the way.
const RngStream& seededStream(const PhaseLoop& loop, int32_t i, PhaseThreadWork& work) {
  if (i < work.first_seeded || i >= work.first_seeded + work.seeded_count) {
    const int32_t count = std::min<int32_t>(kRngLanes, loop.count - i);
    uint32_t seeds[kRngLanes];
    for (int32_t k = 0; k < count; ++k) seeds[k] = rng_seed_word(trajectorySeed(loop, i + k));
    rng_seed_states(work.seeded, seeds, count);
    work.first_seeded = i;
    work.seeded_count = count;
  }
  return work.seeded[i - work.first_seeded];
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

  void finish(int k) {
    traj::finishTrajectory(field, t[k]);
    work.slot_row_fresh[k] = rowsKept(loop, work);
    storeResult(loop, index[k], result[k]);
    host::pollInterrupt(context);
  }
  // The next trajectory that needs steps into slot k; those that need none end on the way.
  bool fill(int k) {
    int32_t i;
    while (source(i)) {
      RngStream& stream = work.slot_stream[k];
      stream = seededStream(loop, i, work);
      TrajectoryStart start;
      sampleStart(context, loop, i, stream, start, work.launched_count);
      for (double& r : result[k]) r = 0.0;
      takeWorkRow(loop, work, work.slot_row[k], work.slot_row_fresh[k]);
      t[k] = traj::bindTrajectory(context, loop.shared, work.scratch, result[k], work.slot_row[k],
                                  start.speed_factor, start.start_pos, start.start_dir, stream);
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
  Slots<Field, Source, K> slots{context, loop, source, work, field, {}, {}, {}};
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
  Slots<traj::LoopField, Source, kLanes> slots{context, loop, source, work, field, {}, {}, {}};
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
  RngStream& stream = work.stream;
  stream = seededStream(loop, i, work);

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
    if (next >= end && !chunks.claim(next, end)) return false;
    i = next++;
    return true;
  };
  if (runSideBySide(context, loop, source, work)) return;
  int32_t i;
  while (source(i)) launchTrajectory(context, loop, i, work);
}

}  // namespace qt
