// The trajectory streams on their own, one thread: seeding 8, 16 or 32 streams side by side
// against one by one, and a trajectory's share (its stream seeded in a batch of 32, then a
// number of words drawn as doubles, from where it was seeded or from a copy) against the plain
// reference generator. Time per stream.
//
//   build/bench/quintarel_rng_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdint>

#include "numeric/rng.h"

namespace {

void benchSeedLanes(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  qt::RngStream streams[qt::kRngLanes];
  uint32_t seeds[qt::kRngLanes];
  uint32_t next = 1;
  for (auto _ : state) {
    for (uint32_t& s : seeds) s = next++;
    qt::rng_seed_states(streams, seeds, count);
    benchmark::DoNotOptimize(streams[count - 1].words[623]);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void benchSeedOne(benchmark::State& state) {
  qt::RngStream stream;
  uint32_t next = 1;
  for (auto _ : state) {
    qt::rng_seed_state(stream, next++);
    benchmark::DoNotOptimize(stream.words[623]);
  }
  state.SetItemsProcessed(state.iterations());
}

// A batch of streams seeded together, each drawn range(0) words from, two per double: where it
// was seeded (as a trajectory draws now), or copied out first (range(1) = 1).
void benchTrajectoryStreams(benchmark::State& state) {
  const int words = static_cast<int>(state.range(0));
  const bool copied = state.range(1) != 0;
  qt::RngStream seeded[qt::kRngLanes];
  qt::RngStream stream;
  uint32_t seeds[qt::kRngLanes];
  uint32_t next = 1;
  for (auto _ : state) {
    for (uint32_t& s : seeds) s = next++;
    qt::rng_seed_states(seeded, seeds, qt::kRngLanes);
    for (int l = 0; l < qt::kRngLanes; ++l) {
      qt::RngStream* from = &seeded[l];
      if (copied) {
        stream = seeded[l];
        from = &stream;
      }
      for (int k = 0; k < words; k += 2) {
        const double u = qt::rng_uniform(*from);
        benchmark::DoNotOptimize(u);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * qt::kRngLanes);
}

void benchReference(benchmark::State& state) {
  const int words = static_cast<int>(state.range(0));
  uint32_t out[2048];
  uint32_t next = 1;
  for (auto _ : state) {
    qt::rng_reference_words(next++, out, words);
    benchmark::DoNotOptimize(out[words - 1]);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(benchSeedLanes)->Arg(8)->Arg(16)->Arg(32);
BENCHMARK(benchSeedOne);
BENCHMARK(benchTrajectoryStreams)->ArgsProduct({{16, 100, 300, 1300}, {0, 1}});
BENCHMARK(benchReference)->Arg(16)->Arg(100)->Arg(300)->Arg(1300);

BENCHMARK_MAIN();
