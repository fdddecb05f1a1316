// The body of a phase loop: reseed, sample the probe's start, integrate, store the result.
// The order of the random draws below fixes every result: each sampler draws exactly what
// it states, in the order it states.
#include "sampling/launch.h"

#include <algorithm>
#include <cmath>

#include "arrays/matrix.h"
#include "host/host.h"
#include "numeric/constants.h"
#include "numeric/numeric.h"
#include "numeric/rng.h"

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

double sampleSpeedFactor(emlrtCTX context, RngStream& stream) {
  for (;;) {
    const double u = rng_uniform(stream);
    const double x = kSpeedRange * u;
    const double v = rng_uniform(stream);
    const double y = kSpeedEnvelope * v;
    const bool accepted = std::exp(0.0 - x * x) * powerOf<4>(x) >= y;
    host::pollInterrupt(context);
    if (accepted) return x;
  }
}

void sampleSphereStart(emlrtCTX context, RngStream& stream, const DomainRecord& domain,
                       double N_total, int32_t i, TrajectoryStart& start, double& launched_count) {
  double s1, c1, s2, c2, s3, c3, s4, c4;
  for (int k = 1;; ++k) {
    const double u1 = rng_uniform(stream);
    const double u2 = rng_uniform(stream);
    const double u3 = rng_uniform(stream);
    const double u4 = rng_uniform(stream);
    const double theta1 = u1 * kPi;
    const double phi1 = u2 * kTwoPi;
    const double theta2 = u3 * kHalfPi;
    const double phi2 = u4 * kTwoPi;
    s1 = std::sin(theta1);
    c1 = std::cos(theta1);
    s2 = std::sin(phi1);
    c2 = std::cos(phi1);
    s3 = std::sin(theta2);
    c3 = std::cos(theta2);
    s4 = std::sin(phi2);
    c4 = std::cos(phi2);
    // Scalar product of the start normal (c1, s1 c2, s1 s2) with the direction (c3, s3 c4, s3 s4).
    const double d = (((c4 * s3) * s1) * c2 + c3 * c1) + ((s4 * s3) * s1) * s2;
    if (k == kMaxOrientationCandidates) break;
    if (d <= 0.0) {
      const double u5 = rng_uniform(stream);
      if ((((d * kMinusInvPiSq) * c3) * s3) * s1 >= u5 * kOrientationEnvelope) break;
    }
    host::pollInterrupt(context);
  }

  start.speed_factor = sampleSpeedFactor(context, stream);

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

// The thread's stream seeded for trajectory i, as rng_seed(stream, trajectorySeed(i)) would
// seed it; the streams of the next few trajectories are seeded together on the way.
RngStream& trajectoryStream(const PhaseLoop& loop, int32_t i, PhaseThreadWork& work) {
  if (i < work.first_seeded || i >= work.first_seeded + work.seeded_count) {
    const int32_t count = std::min<int32_t>(kRngLanes, loop.count - i);
    uint32_t seeds[kRngLanes];
    for (int32_t k = 0; k < count; ++k) seeds[k] = rng_seed_word(trajectorySeed(loop, i + k));
    rng_seed_states(work.seeded, seeds, count);
    work.first_seeded = i;
    work.seeded_count = count;
  }
  work.stream = work.seeded[i - work.first_seeded];
  return work.stream;
}

}  // namespace

void launchTrajectory(emlrtCTX context, const PhaseLoop& loop, int32_t i, PhaseThreadWork& work) {
  RngStream& stream = trajectoryStream(loop, i, work);

  TrajectoryStart start;
  switch (loop.kind) {
    case PhaseKind::SpherePhase:
      sampleSphereStart(context, stream, *loop.domain, loop.N_total, i, start, work.launched_count);
      break;
    case PhaseKind::FaceXPhase:
      sampleFaceXStart(context, stream, *loop.domain, start, work.launched_count);
      break;
    case PhaseKind::FaceYPhase:
      sampleFaceYStart(context, stream, *loop.domain, start, work.launched_count);
      break;
    case PhaseKind::FaceZPhase:
      sampleFaceZStart(context, stream, *loop.domain, start, work.launched_count);
      break;
  }

  double result_row[3] = {0.0, 0.0, 0.0};
  refillWorkRow(*loop.sentinel_row, work.work_row);
  loop.integrate(context, loop.shared, work.scratch, result_row, work.work_row, start.speed_factor,
                 start.start_pos, start.start_dir, stream);
  for (int32_T c = 0; c < 3; ++c) at(*loop.result, i, c) = result_row[c];

  host::pollInterrupt(context);
}

void launchTrajectoryRange(emlrtCTX context, const PhaseLoop& loop, int32_t first, int32_t end,
                           PhaseThreadWork& work) {
  for (int32_t i = first; i < end; ++i) launchTrajectory(context, loop, i, work);
}

}  // namespace qt
