// Whole kernel calls through libquintarel on the shipped example ions, one per integrator
// path plus a large ion, each on one thread and on every core. Reports the time per call
// and the trajectories per second (counter "traj/s").
//
//   build/bench/quintarel_bench [--benchmark_filter=...]
//   QUINTAREL_SIDE_BY_SIDE=1 build/bench/quintarel_bench    # one trajectory at a time per thread
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "examples/example_table.h"
#include "examples/kernel_call.h"
#include "quintarel/quintarel.h"

namespace {

using qt_examples::AtomTable;
using qt_examples::examplePath;
using qt_examples::readAtomTable;

struct IonCase {
  const char* name;
  const char* file;
  double z;
  double massU;
  double trajectories;  // per call (one rotation)
};

// One ion per integrator path, and a large one.
const IonCase kIons[] = {
    {"one_charge/ondansetron", "ondansetron.table", 1.0, 294.37, 20000},
    {"two_charges/c60_2plus", "c60_2plus.table", 2.0, 720.66, 20000},
    {"many_charges/tma", "tma.table", 1.0, 74.14, 20000},
    {"large/ubq3_3705_atoms", "ubq3.table", 12.0, 3 * 8565.0 + 12 * 1.008, 200},
};

// Nitrogen at 298.15 K and 1 atm, diffuse thermal re-emission, one random orientation.
double callOnce(const AtomTable& atoms, const IonCase& ion) {
  qt_examples::Inputs in;
  in.z = ion.z;
  in.m_w = ion.massU * qt_examples::kAtomicMass;
  in.N_total = ion.trajectories;
  in.n_rotations = 1.0;
  in.seedn = 1.0;
  const qt_examples::Results r = qt_examples::runQuintarel(in, atoms);
  if (!r.errorId.empty()) throw std::runtime_error("kernel call failed: " + r.errorId);
  return r.out[7];  // trajectories launched in the (only) rotation
}

void benchCall(benchmark::State& state, const IonCase* ion, const AtomTable* atoms, int threads) {
  omp_set_num_threads(threads);
  double launched = 0.0;
  for (auto _ : state) launched += callOnce(*atoms, *ion);
  state.counters["traj/s"] = benchmark::Counter(launched, benchmark::Counter::kIsRate);
  state.counters["threads"] = threads;
  state.counters["atoms"] = atoms->rows;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  static std::vector<AtomTable> tables;
  tables.reserve(std::size(kIons));
  for (const IonCase& ion : kIons) tables.push_back(readAtomTable(examplePath(ion.file)));
  const int allCores = omp_get_num_procs();
  for (std::size_t k = 0; k < std::size(kIons); ++k) {
    for (int threads : {1, allCores}) {
      const std::string name = std::string(kIons[k].name) + "/threads:" + std::to_string(threads);
      benchmark::RegisterBenchmark(name.c_str(), benchCall, &kIons[k], &tables[k], threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(1.0);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
