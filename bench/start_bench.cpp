// The start samplers of a trajectory and the one-charge shortcut's fits on their own, one
// thread: the sphere start (about nine candidates and four speed candidates per start) and the
// speed factor, the samplers that decide from rough values (one candidate at a time, and four at
// a time from the words ahead where the CPU has AVX2) against the plain ones that ask the
// library for every candidate (the time includes the draws, about 47 per sphere start); and the
// fitted deflection with its powers shared against every power from powerOf.
//
//   build/bench/quintarel_start_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "host/host.h"
#include "numeric/rng.h"
#include "sampling/launch.h"
#include "trajectory/model.h"

namespace {

struct Context {
  Context() : ctx(qt::host::createContext(0)) {}
  ~Context() { qt::host::destroyContext(ctx); }
  emlrtCTX ctx;
};

enum class Sampler { Plain, OneByOne, Batches };

void benchSphereStart(benchmark::State& state, Sampler sampler) {
  Context c;
  qt::DomainRecord domain;
  domain.r_sphere = 30.0;
  domain.sphere_mode = true;
  qt::RngStream stream;
  qt::rng_seed(stream, 17.0);
  double launched = 0.0;
  for (auto _ : state) {
    qt::TrajectoryStart start;
    switch (sampler) {
      case Sampler::Plain:
        qt::sampleSphereStartPlain(c.ctx, stream, domain, 1e9, 0, start, launched);
        break;
      case Sampler::OneByOne:
        qt::sampleSphereStartOneByOne(c.ctx, stream, domain, 1e9, 0, start, launched);
        break;
      case Sampler::Batches:
        qt::sampleSphereStart(c.ctx, stream, domain, 1e9, 0, start, launched);
        break;
    }
    benchmark::DoNotOptimize(start);
  }
}

void benchSpeedFactor(benchmark::State& state, Sampler sampler) {
  Context c;
  qt::RngStream stream;
  qt::rng_seed(stream, 17.0);
  auto draw = sampler == Sampler::Plain      ? &qt::sampleSpeedFactorPlain
              : sampler == Sampler::OneByOne ? &qt::sampleSpeedFactorOneByOne
                                             : &qt::sampleSpeedFactor;
  for (auto _ : state) {
    const double x = draw(c.ctx, stream);
    benchmark::DoNotOptimize(x);
  }
}

// Strengths of missing probes: most take the weak-potential fit.
std::vector<double> strengths() {
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> X(0.0, 0.83);
  std::vector<double> xs(1024);
  for (double& x : xs) x = X(gen);
  return xs;
}

void benchFit(benchmark::State& state, bool plain) {
  const std::vector<double> xs = strengths();
  size_t k = 0;
  for (auto _ : state) {
    const double X = xs[k++ & 1023];
    const qt::traj::Deflection d = plain ? qt::traj::fittedDeflectionPlain(X) : qt::traj::fittedDeflection(X);
    benchmark::DoNotOptimize(d);
  }
}

}  // namespace

BENCHMARK_CAPTURE(benchSphereStart, plain, Sampler::Plain);
BENCHMARK_CAPTURE(benchSphereStart, rough, Sampler::OneByOne);
BENCHMARK_CAPTURE(benchSphereStart, batches, Sampler::Batches);
BENCHMARK_CAPTURE(benchSpeedFactor, plain, Sampler::Plain);
BENCHMARK_CAPTURE(benchSpeedFactor, rough, Sampler::OneByOne);
BENCHMARK_CAPTURE(benchSpeedFactor, batches, Sampler::Batches);
BENCHMARK_CAPTURE(benchFit, plain, true);
BENCHMARK_CAPTURE(benchFit, shared, false);
BENCHMARK_MAIN();
