// The atom index's contact check on its own, one thread: nearest() at the points of straight
// probe paths through the neighbourhood of a small ion (0.3 apart, impact parameters up to
// the ion's extent plus the contact radius), each from the atom decided at the point before
// as its hint, as a trajectory's checks are; the plain walk of the tree for comparison. Ions:
// a C60-like shell (60 atoms on a sphere of 3.55, contact radius 2.9) and TMA+ (17 atoms,
// contact radii 3.1 and 2.4), in the units of the index (Angstrom).
//
//   build/bench/quintarel_contact_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "arrays/matrix.h"
#include "geometry/atom_index.h"

namespace {

using qt::AtomIndex;

struct Atom {
  double x, y, z, radius;
};

std::vector<Atom> shellIon() {
  std::vector<Atom> atoms;
  const int n = 60;
  for (int i = 0; i < n; ++i) {
    const double z = 1.0 - (2.0 * i + 1.0) / n;
    const double rho = std::sqrt(1.0 - z * z);
    const double phi = 2.399963229728653 * i;
    atoms.push_back({3.55 * rho * std::cos(phi), 3.55 * rho * std::sin(phi), 3.55 * z, 2.9});
  }
  return atoms;
}

std::vector<Atom> tmaIon() {
  const double c = 0.86025190, h1 = 0.23094011, h2 = 1.48956369;
  std::vector<Atom> atoms = {{0, 0, 0, 3.1}, {c, c, c, 3.1}, {c, -c, -c, 3.1}, {-c, c, -c, 3.1}, {-c, -c, c, 3.1}};
  const double hs[12][3] = {{h1, h2, h2},   {h2, h1, h2},   {h2, h2, h1},   {h1, -h2, -h2},
                            {h2, -h2, -h1}, {h2, -h1, -h2}, {-h2, h1, -h2}, {-h2, h2, -h1},
                            {-h1, h2, -h2}, {-h2, -h2, h1}, {-h2, -h1, h2}, {-h1, -h2, h2}};
  for (const auto& h : hs) atoms.push_back({h[0], h[1], h[2], 2.4});
  return atoms;
}

struct Setup {
  qt::Matrix xyz;
  std::vector<double> radius, radius_sq, ones;
  AtomIndex index;
  std::vector<double> points;  // x, y, z of each check
};

void build(Setup& s, const std::vector<Atom>& atoms) {
  const int n = static_cast<int>(atoms.size());
  qt::resize2(s.xyz, n, 3);
  double extent = 0.0;
  for (int i = 0; i < n; ++i) {
    s.xyz(i, 0) = atoms[i].x;
    s.xyz(i, 1) = atoms[i].y;
    s.xyz(i, 2) = atoms[i].z;
    s.radius.push_back(atoms[i].radius);
    s.radius_sq.push_back(atoms[i].radius * atoms[i].radius);
    s.ones.push_back(1.0);
    extent = std::fmax(extent, std::sqrt(atoms[i].x * atoms[i].x + atoms[i].y * atoms[i].y + atoms[i].z * atoms[i].z) +
                                   atoms[i].radius);
  }
  s.index.build(s.xyz, s.radius.data(), s.radius_sq.data(), s.ones.data(), n);
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0), b(0.0, 1.0);
  for (int path = 0; path < 200; ++path) {
    double d[3], e[3];
    for (;;) {
      for (double& v : d) v = unit(gen);
      const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      if (len > 0.1 && len < 1.0) {
        for (double& v : d) v /= len;
        break;
      }
    }
    // An offset perpendicular to the path: the impact parameter.
    const double a[3] = {d[1], -d[0], 0.0};
    const double la = std::sqrt(a[0] * a[0] + a[1] * a[1]) + 1e-300;
    const double impact = extent * b(gen);
    for (int k = 0; k < 3; ++k) e[k] = impact * a[k] / la;
    for (double t = -15.0; t <= 15.0; t += 0.3) {
      for (int k = 0; k < 3; ++k) s.points.push_back(e[k] + t * d[k]);
    }
  }
}

void benchChecks(benchmark::State& state, std::vector<Atom> (*ion)(), bool plain) {
  Setup s;
  build(s, ion());
  const size_t count = s.points.size() / 3;
  size_t k = 0;
  int hint = -1;
  for (auto _ : state) {
    const double* p = &s.points[3 * k];
    const AtomIndex::Nearest near = plain ? s.index.nearestPlain(p, hint) : s.index.nearest(p, hint);
    benchmark::DoNotOptimize(near);
    hint = near.entered >= 0 ? near.entered : near.nearest;
    if (++k == count) k = 0, hint = -1;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(benchChecks, c60_shell, shellIon, false);
BENCHMARK_CAPTURE(benchChecks, tma, tmaIon, false);
BENCHMARK_CAPTURE(benchChecks, c60_shell_plain_walk, shellIon, true);
BENCHMARK_CAPTURE(benchChecks, tma_plain_walk, tmaIon, true);

}  // namespace

BENCHMARK_MAIN();
