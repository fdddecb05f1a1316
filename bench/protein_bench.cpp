// Whole kernel calls on proteins, where users wait: ubiquitin with every partial charge
// (1235 atoms and charges), serum albumin (9221 atoms, partial charges) and the GroEL 14-mer
// (109710 atoms, 68 charges), in nitrogen, one rotation per call, on 1 to all cores.
//
// Counters: traj/s; s_to_1pct, the time a 1 % standard error of the cross section takes at
// that rate (trajectories needed from the relative spread per trajectory measured once, see
// kIons); peak_MB, the process's peak resident memory so far (run one ion per process, with
// --benchmark_filter, for the ion's own peak); speedup, the rate over the ion's rate on one
// thread in the same run (its cases run from 1 thread up).
//
// Every case is a run of whole calls one after the other, each one parallel region, as a
// library caller makes them; an iteration is the ion's fixed set of calls (kIons), so the
// times per iteration of all thread counts compare the same work. On a busy machine set
// OMP_WAIT_POLICY=passive, or the threads spin between calls (README, Performance).
//
// The structures come from the shared data folder (QUINTAREL_DATA, else ../shared/data next
// to the checkout); without it every case is skipped.
//
//   build/bench/quintarel_protein_bench [--benchmark_filter=groel]
#include <benchmark/benchmark.h>
#include <omp.h>
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "examples/example_table.h"
#include "examples/kernel_call.h"
#include "quintarel/quintarel.h"

namespace {

using qt_examples::AtomTable;

struct ProteinCase {
  const char* name;
  const char* file;  // below the data folder
  double z;
  double massU;
  double trajectories;  // per call
  // Trajectories for a 1 % standard error of the CCS: 2400 (24 rotations of 100, the
  // program, seed 1) times the square of the relative standard error in percent they gave;
  // good to about a third.
  double for1pct;
  // Calls per iteration, seeds 1, 2, ...: every thread count runs the same calls, whose
  // longest trajectories (a few ms, now and then hundreds) bound a call on many threads.
  int calls;
};

const ProteinCase kIons[] = {
    {"ubiquitin_full_charges", "ubq.table", 4.0, 8565.0, 400, 322000, 40},
    {"serum_albumin", "proteins/BSA_4F5S_amber.pqr", -15.0, 66400.0, 200, 190000, 2},
    {"groel_14mer", "proteins/GroEL14_1AON_z68.xyz.gz", 68.0, 801000.0, 200, 73000, 8},
};

std::string dataDir() {
  if (const char* d = std::getenv("QUINTAREL_DATA")) return d;
  return QUINTAREL_SHARED_DATA;
}

// Columns x y z radius charge (column-major); a NaN charge is no charge site.
AtomTable fromRows(const std::vector<std::array<double, 5>>& rows) {
  AtomTable t;
  t.rows = static_cast<int>(rows.size());
  t.cols = 5;
  t.data.resize(static_cast<std::size_t>(t.rows) * 5);
  for (int i = 0; i < t.rows; ++i) {
    for (int j = 0; j < 5; ++j) t.data[i + static_cast<std::size_t>(t.rows) * j] = rows[i][j];
  }
  return t;
}

// ATOM/HETATM records ending in x y z charge radius.
AtomTable readPqr(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<std::array<double, 5>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("ATOM", 0) != 0 && line.rfind("HETATM", 0) != 0) continue;
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    const std::size_t n = f.size();
    rows.push_back({std::stod(f[n - 5]), std::stod(f[n - 4]), std::stod(f[n - 3]), std::stod(f[n - 1]),
                    std::stod(f[n - 2])});
  }
  return fromRows(rows);
}

// Gzipped xyz with a charge column; Bondi radii; atoms of charge 0 are no charge sites.
AtomTable readXyzGz(const std::string& path) {
  const std::map<std::string, double> radius = {{"H", 1.20}, {"C", 1.70}, {"N", 1.55}, {"O", 1.52}, {"S", 1.80}};
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("gzip -dc '" + path + "'").c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot read " + path);
  std::string text;
  char buffer[1 << 16];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) text.append(buffer, got);
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  std::vector<std::array<double, 5>> rows;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string element;
    double x, y, z, q;
    if (!(f >> element >> x >> y >> z >> q)) continue;
    const auto r = radius.find(element);
    if (r == radius.end()) throw std::runtime_error("no radius for " + element + " in " + path);
    rows.push_back({x, y, z, r->second, q != 0.0 ? q : nan});
  }
  return fromRows(rows);
}

AtomTable load(const ProteinCase& ion) {
  const std::string path = dataDir() + "/" + ion.file;
  const std::string f = ion.file;
  if (f.size() > 7 && f.substr(f.size() - 7) == ".xyz.gz") return readXyzGz(path);
  if (f.size() > 4 && f.substr(f.size() - 4) == ".pqr") return readPqr(path);
  return qt_examples::readAtomTable(path);
}

// Nitrogen at 298.15 K and 1 atm, diffuse thermal re-emission, one random orientation.
double callOnce(const AtomTable& atoms, const ProteinCase& ion, double seed) {
  qt_examples::Inputs in;
  in.z = ion.z;
  in.m_w = ion.massU * qt_examples::kAtomicMass;
  in.N_total = ion.trajectories;
  in.n_rotations = 1.0;
  in.seedn = seed;
  const qt_examples::Results r = qt_examples::runQuintarel(in, atoms);
  if (!r.errorId.empty()) throw std::runtime_error("kernel call failed: " + r.errorId);
  return r.out[7];  // trajectories launched in the (only) rotation
}

double peakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

void benchProtein(benchmark::State& state, const ProteinCase* ion, const AtomTable* atoms) {
  if (atoms->rows == 0) {
    state.SkipWithError("structure not found (set QUINTAREL_DATA)");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  omp_set_num_threads(threads);
  double launched = 0.0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int c = 0; c < ion->calls; ++c) launched += callOnce(*atoms, *ion, c + 1.0);
  }
  state.counters["traj/s"] = benchmark::Counter(launched, benchmark::Counter::kIsRate);
  state.counters["threads"] = threads;
  state.counters["atoms"] = atoms->rows;
  if (ion->for1pct > 0) {
    state.counters["s_to_1pct"] =
        benchmark::Counter(launched / ion->for1pct, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
  state.counters["peak_MB"] = peakMegabytes();
  // The rate on one thread of this ion, kept for the speed-up of the cases after it.
  static std::map<const ProteinCase*, double> oneThread;
  const double rate = launched / std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (threads == 1) oneThread[ion] = rate;
  if (const auto one = oneThread.find(ion); one != oneThread.end()) state.counters["speedup"] = rate / one->second;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  static std::vector<AtomTable> tables;
  for (const ProteinCase& ion : kIons) {
    try {
      tables.push_back(load(ion));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "skipping %s: %s\n", ion.name, e.what());
      tables.emplace_back();
    }
  }
  const int allCores = omp_get_num_procs();
  for (std::size_t k = 0; k < std::size(kIons); ++k) {
    auto* b = benchmark::RegisterBenchmark(kIons[k].name, benchProtein, &kIons[k], &tables[k]);
    for (int threads : {1, 2, 4, 8}) {
      if (threads < allCores) b->Arg(threads);
    }
    b->Arg(allCores)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
