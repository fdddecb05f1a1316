// Start samplers of the trajectory launch: cube root, speed factor, sphere and face starts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "host/host.h"
#include "numeric/rng.h"
#include "reference_stream.h"
#include "sampling/launch.h"

namespace {

using qt::DomainRecord;
using qt::TrajectoryStart;
using qt_test::ReferenceStream;

class Samplers : public ::testing::Test {
 protected:
  void SetUp() override { context_ = qt::host::createContext(0); }
  void TearDown() override { qt::host::destroyContext(context_); }
  emlrtCTX context_ = nullptr;
  qt::RngStream stream_;  // what the samplers draw from
};

double length3(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

DomainRecord boxDomain() {
  DomainRecord d;
  const double lo[3] = {-12.5, -7.0, -3.25};
  const double hi[3] = {11.0, 9.5, 4.0};
  for (int k = 0; k < 3; ++k) {
    d.dom_lo[k] = lo[k];
    d.dom_hi[k] = hi[k];
    d.dom_len[k] = hi[k] - lo[k];
  }
  return d;
}

TEST(RealCubeRoot, ExactCubes) {
  struct Case {
    double x;
    double root;
  };
  const Case cases[] = {{-8.0, -2.0}, {0.0, 0.0}, {0.125, 0.5}, {27.0, 3.0}, {-0.125, -0.5}, {1.0, 1.0}};
  for (const Case& c : cases) EXPECT_EQ(qt::realCubeRoot(c.x), c.root) << c.x;
}

TEST(RealCubeRoot, NonFiniteInputsPassThrough) {
  EXPECT_EQ(qt::realCubeRoot(INFINITY), INFINITY);
  EXPECT_EQ(qt::realCubeRoot(-INFINITY), -INFINITY);
  EXPECT_TRUE(std::isnan(qt::realCubeRoot(NAN)));
}

TEST(RealCubeRoot, CubesBackWithinRounding) {
  for (double x : {-0.999, -0.3, 1e-9, 0.7, 0.999999}) {
    const double y = qt::realCubeRoot(x);
    EXPECT_NEAR(y * y * y, x, 4e-16 * std::fabs(x) + 1e-300) << x;
  }
}

TEST_F(Samplers, SpeedFactorMatchesReferenceStream) {
  for (uint32_t seed : {1u, 5489u, 77777u, 4294967295u}) {
    qt::rng_seed(stream_, seed);
    ReferenceStream ref(seed);
    for (int n = 0; n < 50; ++n) {
      const double x = qt::sampleSpeedFactor(context_, stream_);
      ASSERT_EQ(x, ref.speedFactor()) << "seed " << seed << " draw " << n;
      ASSERT_GT(x, 0.0);
      ASSERT_LE(x, 5.0);
    }
    EXPECT_EQ(qt::rng_uniform(stream_), ref.next()) << "the sampler consumed a different number of draws";
  }
}

// The largest v in [0, 1] for which accepts(v) holds, for a predicate that holds below some
// v and fails above it (bisection on the bits of the positive doubles, which order as they do).
template <class Accepts>
double lastAccepted(Accepts accepts) {
  uint64_t lo = 0, hi = 0x3ff0000000000000ULL;  // bits of 0 and 1
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    double v;
    std::memcpy(&v, &mid, sizeof v);
    (accepts(v) ? lo : hi) = mid;
  }
  double v;
  std::memcpy(&v, &lo, sizeof v);
  return v;
}

// v0 and values about it: the neighbouring doubles and relative offsets from below the rough
// values' margins to far above them.
std::vector<double> around(double v0) {
  std::vector<double> vs;
  double up = v0, down = v0;
  for (int k = 0; k < 4; ++k) {
    vs.push_back(up);
    vs.push_back(down);
    up = std::nextafter(up, 2.0);
    down = std::nextafter(down, -1.0);
  }
  for (double rel : {1e-13, 1e-10, 1e-8, 3e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-2}) {
    vs.push_back(v0 * (1.0 + rel));
    vs.push_back(v0 * (1.0 - rel));
  }
  return vs;
}

// Speed candidates at and about the boundary of the library's decision, over the whole range
// (tiny x, where the density is below the margin, the maximum at sqrt 2, the far tail): the
// sampler's decision is the library's at every one.
// The four-at-a-time decisions take each case in every lane, beside the neighbouring cases.
TEST(SpeedCandidates, DecideAsTheLibraryAtTheBoundary) {
  struct Case {
    double u, v;
    bool accepted;
  };
  std::vector<Case> cases;
  for (double u : {1e-9, 1e-3, 0.02, 0.1, 0.2, 0.2828427, 0.28284271247461906, 0.5, 0.73, 0.9, 0.999999}) {
    const double v0 = lastAccepted([&](double v) { return qt::speedCandidateAccepted(u, v, true); });
    for (double v : around(v0)) {
      if (!(v >= 0.0 && v < 1.0)) continue;
      const bool accepted = qt::speedCandidateAccepted(u, v, true);
      ASSERT_EQ(qt::speedCandidateAccepted(u, v, false), accepted) << u << " " << v;
      cases.push_back({u, v, accepted});
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    double u[4], v[4];
    bool accepted[4];
    for (int j = 0; j < 4; ++j) u[j] = cases[(i + j) % cases.size()].u, v[j] = cases[(i + j) % cases.size()].v;
    qt::speedCandidatesInBatch(u, v, accepted);
    for (int j = 0; j < 4; ++j) {
      ASSERT_EQ(accepted[j], cases[(i + j) % cases.size()].accepted) << "lane " << j << ": " << u[j] << " " << v[j];
    }
  }
}

// The samplers (four candidates at a time where the CPU allows, one at a time) against the
// plain one over many factors: the same factors, the stream left at the same word. Ten factors
// a seed, so that the batches start at every position of the ready runs and blocks.
TEST_F(Samplers, SpeedFactorDecidesAsThePlainSampler) {
  using Sampler = double (*)(emlrtCTX, qt::RngStream&);
  for (Sampler sampler : {&qt::sampleSpeedFactor, &qt::sampleSpeedFactorOneByOne}) {
    qt::RngStream plain;
    for (uint32_t seed = 1; seed <= 2000; ++seed) {
      qt::rng_seed(stream_, seed);
      plain = stream_;
      for (int n = 0; n < 10; ++n) {
        ASSERT_EQ(sampler(context_, stream_), qt::sampleSpeedFactorPlain(context_, plain)) << seed;
      }
      ASSERT_EQ(qt::rng_word(stream_), qt::rng_word(plain)) << seed;
    }
  }
}

TEST_F(Samplers, FaceXStartFollowsItsDrawOrder) {
  const DomainRecord d = boxDomain();
  int onLow = 0;
  int onHigh = 0;
  for (uint32_t seed = 1000; seed < 1200; ++seed) {
    qt::rng_seed(stream_, seed);
    TrajectoryStart s;
    double launched = 0.0;
    qt::sampleFaceXStart(context_, stream_, d, s, launched);

    ReferenceStream ref(seed);
    ASSERT_EQ(s.speed_factor, ref.speedFactor());
    const double cx = qt::realCubeRoot(1.0 - ref.next() * 2.0);
    const double phi = ref.next() * 6.283185307179586;
    const double sx = std::sqrt(1.0 - cx * cx);
    ASSERT_EQ(s.start_dir[0], cx);
    ASSERT_EQ(s.start_dir[1], std::cos(phi) * sx);
    ASSERT_EQ(s.start_dir[2], std::sin(phi) * sx);
    ASSERT_EQ(s.start_pos[1], ref.next() * d.dom_len[1] + d.dom_lo[1]);
    ASSERT_EQ(s.start_pos[2], ref.next() * d.dom_len[2] + d.dom_lo[2]);
    ASSERT_EQ(qt::rng_uniform(stream_), ref.next());
    // Moving towards +x means entering through the low face.
    ASSERT_EQ(s.start_pos[0], cx >= 0.0 ? d.dom_lo[0] : d.dom_hi[0]);
    (cx >= 0.0 ? onLow : onHigh) += 1;
    ASSERT_NEAR(length3(s.start_dir), 1.0, 1e-15);
    ASSERT_EQ(launched, 1.0);
  }
  EXPECT_GT(onLow, 50);
  EXPECT_GT(onHigh, 50);
}

// Faces normal to y (axis 1) and z (axis 2): the face component a is the first two draws,
// the in-plane pair the next two, then the speed factor, then the position on the face.
void checkYZFace(emlrtCTX context, int axis) {
  const DomainRecord d = boxDomain();
  qt::RngStream stream_;
  const int inPlane = axis == 1 ? 2 : 1;  // the axis carrying w*m
  int onLow = 0;
  int onHigh = 0;
  for (uint32_t seed = 2000; seed < 2200; ++seed) {
    qt::rng_seed(stream_, seed);
    TrajectoryStart s;
    double launched = 0.0;
    if (axis == 1) {
      qt::sampleFaceYStart(context, stream_, d, s, launched);
    } else {
      qt::sampleFaceZStart(context, stream_, d, s, launched);
    }

    ReferenceStream ref(seed);
    const double m = qt::realCubeRoot(ref.next());
    const double a = std::sqrt(1.0 - m * m) * (ref.next() * 2.0 - 1.0 > 0.0 ? 1.0 : -1.0);
    const double w = ref.next() * 2.0 - 1.0;
    const double b = std::sqrt(1.0 - w * w) * (ref.next() * 2.0 - 1.0 > 0.0 ? 1.0 : -1.0);
    ASSERT_EQ(s.start_dir[axis], a);
    ASSERT_EQ(s.start_dir[0], b * m);
    ASSERT_EQ(s.start_dir[inPlane], w * m);
    ASSERT_EQ(s.speed_factor, ref.speedFactor());
    ASSERT_EQ(s.start_pos[0], ref.next() * d.dom_len[0] + d.dom_lo[0]);
    ASSERT_EQ(s.start_pos[inPlane], ref.next() * d.dom_len[inPlane] + d.dom_lo[inPlane]);
    ASSERT_EQ(qt::rng_uniform(stream_), ref.next());
    ASSERT_EQ(s.start_pos[axis], a >= 0.0 ? d.dom_lo[axis] : d.dom_hi[axis]);
    (a >= 0.0 ? onLow : onHigh) += 1;
    ASSERT_NEAR(length3(s.start_dir), 1.0, 1e-15);
    ASSERT_EQ(launched, 1.0);
  }
  EXPECT_GT(onLow, 50);
  EXPECT_GT(onHigh, 50);
}

TEST_F(Samplers, FaceYStartFollowsItsDrawOrder) { checkYZFace(context_, 1); }
TEST_F(Samplers, FaceZStartFollowsItsDrawOrder) { checkYZFace(context_, 2); }

DomainRecord sphereDomain(double cx, double cy, double cz, double r) {
  DomainRecord d;
  d.centroid[0] = cx;
  d.centroid[1] = cy;
  d.centroid[2] = cz;
  d.r_sphere = r;
  d.sphere_mode = true;
  return d;
}

TEST_F(Samplers, SphereStartEntersTheSphereInward) {
  const DomainRecord d = sphereDomain(1.5, -2.0, 0.25, 37.0);
  for (int32_t i = 0; i < 400; ++i) {
    qt::rng_seed(stream_, 31.0 + i);
    TrajectoryStart s;
    double launched = 0.0;
    qt::sampleSphereStart(context_, stream_, d, 400.0, i, s, launched);
    double rel[3];
    double inward = 0.0;
    for (int k = 0; k < 3; ++k) {
      rel[k] = s.start_pos[k] - d.centroid[k];
      inward += rel[k] * s.start_dir[k];
    }
    ASSERT_NEAR(length3(rel), d.r_sphere, 1e-12 * d.r_sphere);
    ASSERT_NEAR(length3(s.start_dir), 1.0, 1e-15);
    ASSERT_LE(inward, 1e-12) << "trajectory " << i << " starts outward";
    ASSERT_GT(s.speed_factor, 0.0);
    ASSERT_LE(s.speed_factor, 5.0);
    ASSERT_EQ(launched, 1.0);
  }
}

using SphereSampler = void (*)(emlrtCTX, qt::RngStream&, const DomainRecord&, double, int32_t, TrajectoryStart&,
                               double&);

// The sampler under test and the plain one from copies of one stream: the same start bit for
// bit, the same count, the streams left at the same word.
void expectSphereStartAsPlain(emlrtCTX context, SphereSampler sampler, qt::RngStream& stream, qt::RngStream& plain,
                              const DomainRecord& d, double n_total, int32_t i) {
  TrajectoryStart fast, ref;
  double launched_fast = 0.0, launched_ref = 0.0;
  sampler(context, stream, d, n_total, i, fast, launched_fast);
  qt::sampleSphereStartPlain(context, plain, d, n_total, i, ref, launched_ref);
  ASSERT_EQ(std::memcmp(&fast, &ref, sizeof fast), 0);
  ASSERT_EQ(launched_fast, launched_ref);
  ASSERT_EQ(stream.words[624], plain.words[624]);
}

const SphereSampler kSphereSamplers[] = {&qt::sampleSphereStart, &qt::sampleSphereStartOneByOne};

// The samplers that decide candidates from rough sines and cosines (four at a time where the
// CPU allows, one at a time) against the one that asks the library for every candidate, over
// many seeds (hundreds of thousands of candidates, some of them close to either boundary), in
// both halves of the phase: fresh streams, and one stream drawn on from start to start, so that
// the batches start at every position of the ready runs and reach the ends of the blocks.
TEST_F(Samplers, SphereStartDecidesAsThePlainSampler) {
  const DomainRecord d = sphereDomain(1.5, -2.0, 0.25, 37.0);
  for (SphereSampler sampler : kSphereSamplers) {
    qt::RngStream plain;
    for (int32_t i = 0; i < 40000; ++i) {
      const double n_total = (i & 1) != 0 ? 1.0 : 1e9;
      qt::rng_seed(stream_, 7.0 + i);
      plain = stream_;
      expectSphereStartAsPlain(context_, sampler, stream_, plain, d, n_total, i);
      ASSERT_FALSE(HasFatalFailure()) << "seed " << 7 + i;
      ASSERT_EQ(qt::rng_word(stream_), qt::rng_word(plain)) << "seed " << 7 + i;
    }
    qt::rng_seed(stream_, 11.0);
    plain = stream_;
    for (int32_t i = 0; i < 20000; ++i) {
      expectSphereStartAsPlain(context_, sampler, stream_, plain, d, 1e9, i);
      ASSERT_FALSE(HasFatalFailure()) << "start " << i << " of one stream";
    }
  }
}

// A pair of words that gives 0 is drawn again: a stream whose regenerated and ready words hold
// such pairs, one or two, at each pair position the batches of a sphere start and of a speed
// factor read (a candidate's draws, its u5, the speed draws; from an even and an odd word). The
// samplers make the same start and factor from it as the plain ones.
TEST_F(Samplers, SamplersRedrawPairsThatGiveZero) {
  const DomainRecord d = sphereDomain(0.0, 0.0, 0.0, 20.0);
  for (uint32_t seed : {3u, 4u, 5489u}) {
    for (int first : {1, 2}) {
      for (int p = 0; first + 2 * p + 1 < qt::kRngReady; ++p) {
        for (int second : {-1, 0, 2, 4}) {
          qt::rng_seed_state(stream_, seed);
          for (int k = 0; k < first; ++k) qt::rng_word(stream_);  // words first .. 63 ready
          ASSERT_EQ(stream_.ready_begin, 0u);
          for (int q : {p, second < 0 ? -1 : p + 1 + second}) {
            const int at = first + 2 * q;
            if (q >= 0 && at + 1 < qt::kRngReady) {
              stream_.ready[at] = stream_.ready[at + 1] = 0;
              stream_.words[at] = stream_.words[at + 1] = 0;  // tempered again, they stay 0
            }
          }
          const qt::RngStream zeroed = stream_;
          for (SphereSampler sampler : kSphereSamplers) {
            stream_ = zeroed;
            qt::RngStream plain = zeroed;
            expectSphereStartAsPlain(context_, sampler, stream_, plain, d, 1e9, 0);
            ASSERT_FALSE(HasFatalFailure()) << "seed " << seed << ", zero pair " << p << ", second " << second;
          }
          stream_ = zeroed;
          qt::RngStream plain = zeroed;
          ASSERT_EQ(qt::sampleSpeedFactor(context_, stream_), qt::sampleSpeedFactorPlain(context_, plain));
          ASSERT_EQ(stream_.words[624], plain.words[624]) << "seed " << seed << ", zero pair " << p;
        }
      }
    }
  }
}

// Sphere candidates close to either boundary. Inward: the start normal in the y-z plane
// (theta1 = pi/2, c1 of order 1e-17) and the direction's azimuth a quarter turn plus e from the
// normal's, so that d is about -sin(theta2) e, for e from 0 to far beyond the rough margin.
// Passing: inward candidates from a grid of draws with u5 at and about the library's boundary.
// The rough values of either CPU path, and four candidates at a time, each case in every lane.
TEST(SphereCandidates, DecideAsTheLibraryAtTheBoundary) {
  using Path = qt::CandidatePath;
  struct Case {
    double u[4];
    double u5;
    bool inward, passes;
  };
  std::vector<Case> cases;
  for (double u3 : {0.1, 0.5, 0.93, 0.999999}) {
    for (double e : {0.0, 1e-15, 1e-12, 1e-9, 1e-8, 3e-8, 1e-7, 3e-7, 1e-6, 3e-6, 1e-5, 1e-3}) {
      for (double sign : {1.0, -1.0}) {
        const double u[4] = {0.5, 0.1, u3, 0.35 + sign * e / 6.283185307179586};
        const bool inward = qt::sphereCandidateInward(u, Path::Library);
        cases.push_back({{u[0], u[1], u[2], u[3]}, 0.5, inward, inward && qt::sphereCandidatePasses(u, 0.5, Path::Library)});
        for (Path path : {Path::Rough, Path::RoughPortable}) {
          ASSERT_EQ(qt::sphereCandidateInward(u, path), inward) << u3 << " " << sign * e;
        }
      }
    }
  }
  int checked = 0;
  for (double u1 : {0.05, 0.3, 0.5, 0.77}) {
    for (double u2 : {0.0625, 0.4, 0.9}) {
      for (double u3 : {0.02, 0.5, 0.98}) {
        for (double u4 : {0.2, 0.55, 0.81}) {
          const double u[4] = {u1, u2, u3, u4};
          if (!qt::sphereCandidateInward(u, Path::Library)) continue;
          const double v0 = lastAccepted([&](double v) { return qt::sphereCandidatePasses(u, v, Path::Library); });
          for (double u5 : around(v0)) {
            if (!(u5 >= 0.0 && u5 < 1.0)) continue;
            const bool passes = qt::sphereCandidatePasses(u, u5, Path::Library);
            for (Path path : {Path::Rough, Path::RoughPortable}) {
              ASSERT_EQ(qt::sphereCandidatePasses(u, u5, path), passes)
                  << u1 << " " << u2 << " " << u3 << " " << u4 << " " << u5;
            }
            cases.push_back({{u1, u2, u3, u4}, u5, true, passes});
          }
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 20);
  for (size_t i = 0; i < cases.size(); ++i) {
    double u[4][4], u5[4];
    bool inward[4], passes[4];
    for (int j = 0; j < 4; ++j) {
      const Case& c = cases[(i + j) % cases.size()];
      for (int m = 0; m < 4; ++m) u[j][m] = c.u[m];
      u5[j] = c.u5;
    }
    qt::sphereCandidatesInBatch(u, u5, inward, passes);
    for (int j = 0; j < 4; ++j) {
      const Case& c = cases[(i + j) % cases.size()];
      ASSERT_EQ(inward[j], c.inward) << "lane " << j << ": " << c.u[0] << " " << c.u[1] << " " << c.u[2] << " " << c.u[3];
      ASSERT_EQ(passes[j], c.passes) << "lane " << j << ": " << c.u[0] << " " << c.u[1] << " " << c.u[2] << " " << c.u[3]
                                     << " " << c.u5;
    }
  }
}

// With N_total = 7 trajectories 0..2 take the first-half form and 3..6 the form mirrored in
// x; with N_total = 6 trajectory 2 is still in the first half (6 / 2 >= 3). The same seed
// with a large N_total gives the first-half form of the same candidate.
TEST_F(Samplers, SphereSecondHalfMirrorsTheFirstInX) {
  const DomainRecord d = sphereDomain(0.0, 0.0, 0.0, 20.0);
  for (double nTotal : {7.0, 6.0}) {
    for (int32_t i = 0; i < static_cast<int32_t>(nTotal); ++i) {
      TrajectoryStart half;
      TrajectoryStart many;
      double launched = 0.0;
      qt::rng_seed(stream_, 900.0 + i);
      qt::sampleSphereStart(context_, stream_, d, nTotal, i, half, launched);
      qt::rng_seed(stream_, 900.0 + i);
      qt::sampleSphereStart(context_, stream_, d, 1000.0, i, many, launched);
      const double mirror = i <= 2 ? 1.0 : -1.0;
      EXPECT_EQ(half.start_pos[0], mirror * many.start_pos[0]) << nTotal << " " << i;
      EXPECT_EQ(half.start_dir[0], mirror * many.start_dir[0]) << nTotal << " " << i;
      for (int k = 1; k < 3; ++k) {
        EXPECT_EQ(half.start_pos[k], many.start_pos[k]) << nTotal << " " << i;
        EXPECT_EQ(half.start_dir[k], many.start_dir[k]) << nTotal << " " << i;
      }
      EXPECT_EQ(half.speed_factor, many.speed_factor);
      EXPECT_EQ(launched, 2.0);
    }
  }
}

TEST_F(Samplers, SpeedSamplerStopsOnInterrupt) {
  qt::rng_seed(stream_, 3.0);
  qt::host::requestInterrupt();
  bool stopped = false;
  try {
    qt::sampleSpeedFactor(context_, stream_);
  } catch (const qt::host::HostError& e) {
    stopped = e.id == qt::host::kInterruptedId;
  }
  qt::host::clearInterrupt();
  EXPECT_TRUE(stopped);
}

}  // namespace
