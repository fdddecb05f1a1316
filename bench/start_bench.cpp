// The start samplers of a trajectory on their own, one thread: the sphere start (about nine
// candidates and four speed candidates per start) and the speed factor, the samplers that
// decide from rough values against the plain ones that ask the library for every candidate.
// The time includes the draws (about 47 per sphere start).
//
//   build/bench/quintarel_start_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include "host/host.h"
#include "numeric/rng.h"
#include "sampling/launch.h"

namespace {

struct Context {
  Context() : ctx(qt::host::createContext(0)) {}
  ~Context() { qt::host::destroyContext(ctx); }
  emlrtCTX ctx;
};

void benchSphereStart(benchmark::State& state, bool plain) {
  Context c;
  qt::DomainRecord domain;
  domain.r_sphere = 30.0;
  domain.sphere_mode = true;
  qt::RngStream stream;
  qt::rng_seed(stream, 17.0);
  double launched = 0.0;
  for (auto _ : state) {
    qt::TrajectoryStart start;
    if (plain) {
      qt::sampleSphereStartPlain(c.ctx, stream, domain, 1e9, 0, start, launched);
    } else {
      qt::sampleSphereStart(c.ctx, stream, domain, 1e9, 0, start, launched);
    }
    benchmark::DoNotOptimize(start);
  }
}

void benchSpeedFactor(benchmark::State& state, bool plain) {
  Context c;
  qt::RngStream stream;
  qt::rng_seed(stream, 17.0);
  for (auto _ : state) {
    const double x = plain ? qt::sampleSpeedFactorPlain(c.ctx, stream) : qt::sampleSpeedFactor(c.ctx, stream);
    benchmark::DoNotOptimize(x);
  }
}

}  // namespace

BENCHMARK_CAPTURE(benchSphereStart, plain, true);
BENCHMARK_CAPTURE(benchSphereStart, rough, false);
BENCHMARK_CAPTURE(benchSpeedFactor, plain, true);
BENCHMARK_CAPTURE(benchSpeedFactor, rough, false);
BENCHMARK_MAIN();
