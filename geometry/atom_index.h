// A bounding-volume hierarchy over the atom centres of the oriented ion, for the contact
// checks of the trajectories: the same decisions as a scan of every atom, from the few atoms
// near the probe. Built once per rotation in O(N) (atoms sorted by a Morton code with a
// radix sort, leaves of consecutive atoms, an implicit complete binary tree over them);
// read-only afterwards, so every thread of the rotation shares it. Queries allocate nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "arrays/matrix.h"

namespace qt {

class AtomIndex {
 public:
  // Atoms per leaf.
  static constexpr int kLeafSize = 8;
  // Up to this many atoms nearest() scans the atoms, four at a time where the CPU has AVX2:
  // cheaper than the walk of the tree for a small ion.
  static constexpr int kScanAtoms = 128;

  // Over rows 0 .. n-1 of xyz (n x 3, column-major, coordinate units), with contact radii
  // radius and radius_sq, and the atom_ones column whose entries scale the probe position.
  void build(const Matrix& xyz, const double* radius, const double* radius_sq,
             const double* ones, int n);
  int atomCount() const { return n_; }

  // The nearest-surface decision of the full scan at probe position p, gaps dist - radius with
  // dist = sqrt((dx dx + dy dy) + dz dz), d = centre - p ones:
  //  - entered: the first atom (lowest index) whose gap is <= 0, or -1;
  //  - without an entered atom, nearest: the last atom attaining the smallest gap among
  //    gaps <= 1e6, or -1 if there is none;
  //  - dist: the distance of the atom reported.
  // hint_row, any row or -1, only speeds the walk (the atom nearest at the last check is a
  // good one); the decision does not depend on it.
  struct Nearest {
    int entered = -1;
    int nearest = -1;
    double dist = 0.0;
  };
  Nearest nearest(const double p[3], int hint_row = -1) const;
  // The same decision by the plain walk of the binary tree, one node and one atom at a time
  // (the reference of the walk in vector lanes, and the walk of CPUs without AVX2).
  Nearest nearestPlain(const double p[3], int hint_row = -1) const;

  // Every atom i > after whose centre lies within its contact radius of p
  // (d2 - radius_sq <= 0, d2 as above), in ascending index order, written to hits; returns
  // their number. hits has room for atomCount() entries.
  int entered(const double p[3], int after, int32_t* hits) const;

 private:
  struct Node {
    double lo[3], hi[3];  // box of the atom centres below (empty: lo > hi)
    double rmax;          // largest contact radius below
  };
  // Lower bound of the distance from p to the node's box, with room for rounding.
  static double boxDistance(const Node& node, const double p[3]);
  // nearest() by the walk of the tree, and by the scan of every atom in vector lanes.
  Nearest walkNearest(const double p[3], int hint_row) const;
  Nearest scanNearest(const double p[3]) const;
  // The scan's decision from the hinted atom's gap: only the atoms that may beat it are
  // measured exactly (every atom when there is no usable hint or too many may).
  Nearest scanNearHint(const double p[3], int hint_row) const;
  // Atoms (leaf order, up to kScanAtoms) as bits: 0 .. 63 in lo, 64 .. 127 in hi.
  struct Kept {
    uint64_t lo = 0, hi = 0;
    // The bits of atoms a, a + 1, ... (a a multiple of their count).
    void add(int a, uint64_t bits) { (a < 64 ? lo : hi) |= bits << (a % 64); }
  };
  // The atoms that may have a gap <= G at p: a cull in single precision, eight atoms a
  // vector, with a margin far beyond its rounding (padding bits set). False (keep untouched)
  // where its range does not hold; then the cull in doubles.
  bool cullInFloats(const double p[3], double G, Kept& keep) const;
  // The walk four nodes at a time (the grandchildren of a node, the boxes in vector lanes),
  // the atoms of a leaf four at a time.
  Nearest walkNearestWide(const double p[3], int hint_row) const;

  int n_ = 0;
  int leaves_ = 0;  // power of two; leaf k is node leaves_ + k
  std::vector<Node> nodes_;
  // Atoms in leaf order (structure of arrays), with their row in the table; past n_ up to a
  // multiple of four, atoms at NaN that no decision takes (for the scan in lanes).
  std::vector<double> x_, y_, z_, r_, r2_, one_;
  std::vector<double> r_up_;  // r_ + 1e-9 (1 + |r_|): the radius with the margin of scanNearHint
  // The atoms again in single precision for cullInFloats (padded to a multiple of eight with
  // NaN), with the largest |coordinate| and radius; used where every one is 1 and every atom
  // lies within the range of the cull (float_cull_).
  std::vector<float> xf_, yf_, zf_, rf_;
  double coord_max_ = 0.0, radius_max_ = 0.0;
  bool float_cull_ = false;
  void buildFloatCull(int n);
  std::vector<int32_t> row_;
  std::vector<int32_t> slot_of_row_;  // the leaf-order position of each row
  std::vector<double> row_value_;  // the rows as doubles, for the lanes
  bool scan_ = false;              // nearest() scans (few atoms and AVX2)
  bool wide_ = false;              // nearest() walks four nodes at a time (more atoms and AVX2)
  // The node boxes again, four consecutive nodes (4g .. 4g + 3) together in one block of 32
  // doubles on its own four cache lines: lo x, y, z, hi x, y, z and rmax of the four, each
  // bound's four values one vector. The blocks start at box_start_ (aligned when built).
  std::vector<double> box_store_;
  size_t box_start_ = 0;
};

}  // namespace qt
