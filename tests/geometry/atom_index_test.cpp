// The atom index's nearest-surface decision against the plain scan of every atom, written
// out here from its rules: the same entered atom, nearest atom and distance bits, for every
// size the index scans (1 .. 128 atoms, so every tail of padding), for ions of several
// shapes (blobs with repeated atoms, a shell like C60's, a lattice of equal spheres, far
// from the origin, beyond the range of the single-precision cull, ones other than 1), at
// points about the surfaces, at near ties of two atoms (gaps a few units in the last place
// apart), on exact ties, at centres, far out, huge and NaN, from hints right and wrong.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "arrays/matrix.h"
#include "geometry/atom_index.h"

namespace {

using qt::AtomIndex;

struct Atom {
  double x, y, z, radius, one = 1.0;
};

// The plain scan: the first atom (lowest row) with gap <= 0; else the last atom attaining
// the smallest gap among gaps <= 1e6; the distance of the atom reported.
AtomIndex::Nearest fullScan(const std::vector<Atom>& atoms, const double p[3]) {
  AtomIndex::Nearest out;
  double best_gap = 1000000.0;
  for (int i = 0; i < static_cast<int>(atoms.size()); ++i) {
    const Atom& a = atoms[i];
    const double dx = a.x - p[0] * a.one;
    const double dy = a.y - p[1] * a.one;
    const double dz = a.z - p[2] * a.one;
    const double dist = std::sqrt((dx * dx + dy * dy) + dz * dz);
    const double gap = dist - a.radius;
    if (0.0 >= gap) {
      if (out.entered < 0) {
        out.entered = i;
        out.dist = dist;
      }
    } else if (out.entered < 0 && gap <= best_gap) {
      best_gap = gap;
      out.nearest = i;
      out.dist = dist;
    }
  }
  if (out.entered >= 0) out.nearest = -1;
  return out;
}

double gapOf(const Atom& a, const double p[3]) {
  const double dx = a.x - p[0] * a.one, dy = a.y - p[1] * a.one, dz = a.z - p[2] * a.one;
  return std::sqrt((dx * dx + dy * dy) + dz * dz) - a.radius;
}

enum class Shape { Blob, Shell, Lattice, FarFromOrigin, BeyondFloatRange, OtherOnes };

struct ShapeCase {
  Shape shape;
  const char* name;
};

const ShapeCase kShapes[] = {{Shape::Blob, "blob"},
                             {Shape::Shell, "shell"},
                             {Shape::Lattice, "lattice"},
                             {Shape::FarFromOrigin, "far from the origin"},
                             {Shape::BeyondFloatRange, "beyond the float range"},
                             {Shape::OtherOnes, "ones other than 1"}};

std::vector<Atom> makeIon(Shape shape, int n, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> coord(-9.0, 9.0), radius(1.1, 3.2), unit(0.0, 1.0);
  std::vector<Atom> atoms;
  for (int i = 0; i < n; ++i) {
    if (shape == Shape::Shell) {
      // Points of a Fibonacci sphere of radius 3.55, contact radius 2.9 (C60 in He).
      const double z = 1.0 - (2.0 * i + 1.0) / n;
      const double rho = std::sqrt(1.0 - z * z);
      const double phi = 2.399963229728653 * i;
      atoms.push_back({3.55 * rho * std::cos(phi), 3.55 * rho * std::sin(phi), 3.55 * z, 2.9});
    } else if (shape == Shape::Lattice) {
      atoms.push_back({static_cast<double>(i % 5), static_cast<double>((i / 5) % 5), static_cast<double>(i / 25), 2.0});
    } else if (i > 0 && gen() % 8 == 0) {
      atoms.push_back(atoms[gen() % atoms.size()]);  // the same sphere again
    } else {
      const double r = gen() % 16 == 0 ? 0.0 : radius(gen);
      atoms.push_back({coord(gen), coord(gen), coord(gen), r});
    }
  }
  for (Atom& a : atoms) {
    if (shape == Shape::FarFromOrigin) a.x += 5000.0, a.y -= 7000.0, a.z += 3000.0;
    if (shape == Shape::BeyondFloatRange) a.x += 3e6, a.z -= 2e6;
    if (shape == Shape::OtherOnes && gen() % 3 == 0) a.one = gen() % 2 ? 0.5 : 2.0;
  }
  return atoms;
}

// Where the point is placed; the atoms it was placed by (-1: none).
struct Point {
  double p[3];
  int by[2] = {-1, -1};
};

// A point about the atoms, of the kind k.
Point makePoint(const std::vector<Atom>& atoms, int k, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const int n = static_cast<int>(atoms.size());
  const int i = static_cast<int>(gen() % n);
  const Atom& a = atoms[i];
  double dir[3] = {unit(gen), unit(gen), unit(gen)};
  const double len = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
  for (double& d : dir) d /= len;
  // The atom's centre c with p ones = c + t dir.
  auto along = [&](double t) {
    Point q;
    q.p[0] = (a.x + t * dir[0]) / a.one;
    q.p[1] = (a.y + t * dir[1]) / a.one;
    q.p[2] = (a.z + t * dir[2]) / a.one;
    q.by[0] = i;
    return q;
  };
  switch (k % 8) {
    case 0: return along(a.radius * (1.0 + 0.3 * unit(gen)));  // about the surface
    case 1: return along(a.radius);                              // on it
    case 2: return along(0.0);                                   // at the centre
    case 3: return along(12.0 + 40.0 * (1.0 + unit(gen)));      // far out
    case 4: {
      // Midway between two atoms, off their axis: exact ties on the lattice.
      const Atom& b = atoms[gen() % n];
      Point q = along(0.0);
      const double off = std::floor(2.0 * unit(gen));
      q.p[0] = 0.5 * (a.x + b.x);
      q.p[1] = 0.5 * (a.y + b.y) + off;
      q.p[2] = 0.5 * (a.z + b.z);
      return q;
    }
    case 5: {
      // NaN, infinite or huge coordinates.
      Point q = along(a.radius);
      const double odd[4] = {std::nan(""), INFINITY, 2e6, -5e7};
      q.p[gen() % 3] = odd[gen() % 4];
      return q;
    }
    default: {
      // A near tie: the gaps of atoms i and j differ in the last places only. Along a line
      // from i's side to j's side (off their axis), the gap difference changes sign; the
      // bisection ends on one of the two doubles about the change.
      const int j = static_cast<int>(gen() % n);
      const Atom& b = atoms[j];
      const double w[3] = {a.radius * dir[0], a.radius * dir[1], a.radius * dir[2]};
      auto at = [&](double s, double* p) {
        p[0] = ((a.x + s * (b.x - a.x)) + w[0]) / a.one;
        p[1] = ((a.y + s * (b.y - a.y)) + w[1]) / a.one;
        p[2] = ((a.z + s * (b.z - a.z)) + w[2]) / a.one;
      };
      auto diff = [&](double s) {
        double p[3];
        at(s, p);
        return gapOf(a, p) - gapOf(b, p);
      };
      double lo = -2.0, hi = 3.0;
      Point q = along(a.radius);
      if (j == i || !(diff(lo) <= 0.0) || !(diff(hi) > 0.0)) return q;
      for (int step = 0; step < 200; ++step) {
        const double mid = 0.5 * (lo + hi);
        if (mid == lo || mid == hi) break;
        (diff(mid) <= 0.0 ? lo : hi) = mid;
      }
      at(gen() % 2 ? lo : hi, q.p);
      q.by[1] = j;
      return q;
    }
  }
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(AtomIndexScan, DecidesAsTheFullScanForEverySizeAndShape) {
  std::mt19937_64 gen(17);
  for (const ShapeCase& shape : kShapes) {
    int entered = 0, near_ties = 0;
    for (int n = 1; n <= AtomIndex::kScanAtoms; ++n) {
      const std::vector<Atom> atoms = makeIon(shape.shape, n, gen);
      qt::Matrix xyz;
      qt::resize2(xyz, n, 3);
      std::vector<double> radius(n), radius_sq(n), ones(n);
      for (int i = 0; i < n; ++i) {
        xyz(i, 0) = atoms[i].x;
        xyz(i, 1) = atoms[i].y;
        xyz(i, 2) = atoms[i].z;
        radius[i] = atoms[i].radius;
        radius_sq[i] = atoms[i].radius * atoms[i].radius;
        ones[i] = atoms[i].one;
      }
      AtomIndex index;
      index.build(xyz, radius.data(), radius_sq.data(), ones.data(), n);
      for (int k = 0; k < 240; ++k) {
        const Point q = makePoint(atoms, k, gen);
        const AtomIndex::Nearest want = fullScan(atoms, q.p);
        const int decided = want.entered >= 0 ? want.entered : want.nearest;
        const int wrong = static_cast<int>(gen() % n);
        // No hint, the atoms the point was placed by, the atom decided, any atom.
        for (const int hint : {-1, q.by[0], q.by[1], decided, wrong}) {
          const AtomIndex::Nearest got = index.nearest(q.p, hint);
          const std::string what = std::string(shape.name) + ", " + std::to_string(n) + " atoms, point " +
                                   std::to_string(k) + ", hint " + std::to_string(hint);
          ASSERT_EQ(got.entered, want.entered) << what;
          ASSERT_EQ(got.nearest, want.nearest) << what;
          ASSERT_TRUE(sameBits(got.dist, want.dist)) << what << ": " << got.dist << " against " << want.dist;
        }
        entered += want.entered >= 0;
        near_ties += q.by[1] >= 0 && decided == q.by[1];
      }
    }
    // The points reach what they are for: entered spheres, and near ties that the second
    // atom wins (from the first as the hint: the case a cull without margin gets wrong).
    EXPECT_GT(entered, 3000) << shape.name;
    EXPECT_GT(near_ties, 150) << shape.name;
  }
}

}  // namespace
