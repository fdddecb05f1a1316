// Inner kernels on their own, one thread: the matrix form's field and acceleration per
// evaluation point (plain loops against the vector kernel) on ions of 64 to 4096 charges,
// and the paired and four-point accelerations (two or four points in one pass; their time is
// per point).
// Counter "charges/s": charges summed per second per point.
//
//   build/bench/quintarel_field_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "tests/trajectory/fixture.h"

namespace {

using qt::traj::MatrixField;
using qt::traj::MatrixKernel;
using qt::traj::Vec3;
using qt::traj::testing::Charge;
using qt::traj::testing::Ion;

// n charges in a 30-unit cube (a protein's extent), partial charges of either sign.
std::vector<Charge> randomCharges(int n) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> coord(-15.0, 15.0), charge(-0.8, 0.8);
  std::vector<Charge> charges(n);
  for (Charge& c : charges) c = {coord(gen), coord(gen), coord(gen), charge(gen)};
  return charges;
}

void benchAccel(benchmark::State& state, MatrixKernel kernel) {
  const int n = static_cast<int>(state.range(0));
  Ion ion({{0, 0, 0, 1.0}}, randomCharges(n));
  MatrixField field(ion.context, ion.shared, ion.scratch, kernel);
  Vec3 p{20e-10, 3e-10, -4e-10};
  for (auto _ : state) {
    const Vec3 a = field.accelAt(p);
    benchmark::DoNotOptimize(a);
    p[0] += 1e-14;
  }
  state.counters["charges/s"] = benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate);
}

// Two points per call, the time reported per point.
void benchAccel2(benchmark::State& state, MatrixKernel kernel) {
  const int n = static_cast<int>(state.range(0));
  Ion ion({{0, 0, 0, 1.0}}, randomCharges(n));
  MatrixField field(ion.context, ion.shared, ion.scratch, kernel);
  Vec3 pa{20e-10, 3e-10, -4e-10};
  Vec3 pb{-6e-10, 18e-10, 9e-10};
  for (auto _ : state) {
    Vec3 aa, ab;
    field.accelAt2(pa, pb, aa, ab);
    benchmark::DoNotOptimize(aa);
    benchmark::DoNotOptimize(ab);
    pa[0] += 1e-14;
    pb[1] += 1e-14;
  }
  state.SetItemsProcessed(2 * state.iterations());
  state.counters["charges/s"] = benchmark::Counter(2.0 * n, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ns/point"] = benchmark::Counter(2.0, benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

// Four points per call, each in a lane of the vector kernel; the time reported per point.
void benchAccel4(benchmark::State& state, MatrixKernel kernel) {
  const int n = static_cast<int>(state.range(0));
  Ion ion({{0, 0, 0, 1.0}}, randomCharges(n));
  MatrixField field(ion.context, ion.shared, ion.scratch, kernel);
  Vec3 p[4] = {{20e-10, 3e-10, -4e-10}, {-6e-10, 18e-10, 9e-10}, {5e-10, -7e-10, 21e-10}, {-15e-10, -12e-10, 2e-10}};
  for (auto _ : state) {
    Vec3 a[4];
    field.accelAt4(p, a);
    benchmark::DoNotOptimize(a);
    for (int k = 0; k < 4; ++k) p[k][k % 3] += 1e-14;
  }
  state.SetItemsProcessed(4 * state.iterations());
  state.counters["charges/s"] = benchmark::Counter(4.0 * n, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ns/point"] = benchmark::Counter(4.0, benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

void benchField(benchmark::State& state, MatrixKernel kernel) {
  const int n = static_cast<int>(state.range(0));
  Ion ion({{0, 0, 0, 1.0}}, randomCharges(n));
  MatrixField field(ion.context, ion.shared, ion.scratch, kernel);
  Vec3 p{20e-10, 3e-10, -4e-10};
  for (auto _ : state) {
    const Vec3 e = field.fieldAt(p);
    benchmark::DoNotOptimize(e);
    p[0] += 1e-14;
  }
  state.counters["charges/s"] = benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK_CAPTURE(benchAccel, plain, MatrixKernel::Plain)->Arg(64)->Arg(1231)->Arg(4096);
BENCHMARK_CAPTURE(benchAccel, avx2, MatrixKernel::Avx2)->Arg(64)->Arg(1231)->Arg(4096);
BENCHMARK_CAPTURE(benchAccel2, plain, MatrixKernel::Plain)->Arg(1231);
BENCHMARK_CAPTURE(benchAccel2, avx2, MatrixKernel::Avx2)->Arg(64)->Arg(1231)->Arg(4096);
BENCHMARK_CAPTURE(benchAccel4, plain, MatrixKernel::Plain)->Arg(1231);
BENCHMARK_CAPTURE(benchAccel4, avx2, MatrixKernel::Avx2)->Arg(64)->Arg(1231)->Arg(4096);
BENCHMARK_CAPTURE(benchField, plain, MatrixKernel::Plain)->Arg(1231);
BENCHMARK_CAPTURE(benchField, avx2, MatrixKernel::Avx2)->Arg(1231);
BENCHMARK_MAIN();
