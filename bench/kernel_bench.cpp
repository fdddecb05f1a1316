// Whole kernel calls through libquintarel on the shipped example ions, one per integrator
// path plus a large ion, each on one thread and on every core. Reports the time per call
// and the trajectories per second (counter "traj/s").
//
//   build/bench/quintarel_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "examples/example_table.h"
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
  Quintarel_initialize();
  emlrtCTX context = emlrtGetRootTLSGlobal();
  emxArray_real_T* table = nullptr;
  emxInit_real_T(context, &table, 2, 0);
  table->size[0] = atoms.rows;
  table->size[1] = atoms.cols;
  emxEnsureCapacity_real_T(table, 0);
  std::memcpy(table->data, atoms.data.data(), atoms.data.size() * sizeof(double));
  emxArray_real_T* out1 = nullptr;
  emxInit_real_T(context, &out1, 2, 0);
  double uVel = 0.0, out2, out3, out4, out6, out7 = 0.0, out8, out9, out10, out11, out12, out16;
  Quintarel(context, /*boxdomain*/ 40.0, /*deltatenhance*/ 20.0, /*random_C*/ 1.0, /*diffusive*/ 1.0,
            /*multiplier*/ 800.0, &uVel, ion.z, 1.602176634e-19, ion.massU * 1.66053906660e-27,
            1.380649e-23, 298.15, ion.trajectories, /*rho_g*/ 1.145021, /*Kappa*/ 4.87600e-38,
            /*n_rotations*/ 1.0, /*Force_const*/ 1.72594e-32, /*a*/ 1.0, /*m_gas*/ 4.65173e-26,
            /*v_c*/ 474.703, /*v_c2*/ 559.246, /*v_c_return*/ 474.703, table, atoms.rows,
            /*r_probe*/ 1.82, /*v_c_t*/ 420.694, /*seedn*/ 1.0, /*RezuvoVE*/ 1.0, out1, &out2, &out3,
            &out4, &out6, &out7, &out8, &out9, &out10, &out11, &out12, &out16);
  const char* error = Quintarel_lastErrorId();
  emxFree_real_T(&out1);
  emxFree_real_T(&table);
  Quintarel_terminate();
  if (error != nullptr) throw std::runtime_error(std::string("kernel call failed: ") + error);
  return out7;  // trajectories launched in the (only) rotation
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
