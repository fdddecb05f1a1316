// The indexed contact check against the plain scan of every atom, which stays the reference:
// the same decisions bit for bit, check by check and over whole trajectories, on random ions
// with exact ties (repeated atoms, a lattice of equal spheres).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "fixture.h"
#include "geometry/atom_index.h"
#include "numeric/rng.h"

namespace {

using qt::AtomIndex;
using qt::traj::MatrixField;
using qt::traj::Trajectory;
using qt::traj::Vec3;
using qt::traj::testing::Atom;
using qt::traj::testing::Charge;
using qt::traj::testing::Ion;

bool sameBits(const double* a, const double* b, int n) { return std::memcmp(a, b, sizeof(double) * n) == 0; }

// A random ion: a blob of atoms, with repeats and a lattice of equal spheres (equal gaps).
std::vector<Atom> randomAtoms(std::mt19937_64& gen, int n) {
  std::uniform_real_distribution<double> coord(-9.0, 9.0), radius(1.2, 3.2);
  std::vector<Atom> atoms;
  while (static_cast<int>(atoms.size()) < n) {
    const int kind = static_cast<int>(gen() % 8);
    if (kind == 0 && !atoms.empty()) {
      atoms.push_back(atoms[gen() % atoms.size()]);  // the same sphere again
    } else if (kind == 1) {
      const double x = std::floor(coord(gen)), y = std::floor(coord(gen));
      atoms.push_back({x, y, 0.0, 2.0});  // lattice points, equal radii
    } else {
      atoms.push_back({coord(gen), coord(gen), coord(gen), radius(gen)});
    }
  }
  return atoms;
}

std::vector<Charge> someCharges(const std::vector<Atom>& atoms) {
  std::vector<Charge> charges;
  for (std::size_t i = 0; i < atoms.size() && charges.size() < 5; i += 1 + atoms.size() / 5) {
    charges.push_back({atoms[i].x, atoms[i].y, atoms[i].z, charges.size() % 2 ? -0.5 : 1.0});
  }
  return charges;
}

// The ion with its atom index in use (the scratch sized for it).
void useIndex(Ion& ion, AtomIndex& index) {
  const int n = qt::rows(ion.shared.atom_ones);
  index.build(*ion.shared.atom_xyz, ion.shared.contact_radius->data(), ion.shared.contact_radius_sq->data(),
              ion.shared.atom_ones->data(), n);
  ion.shared.atom_index = &index;
  qt::sizeTrajectoryScratch(ion.shared, ion.scratch);
}

TEST(ContactIndex, EveryCheckDecidesAsTheFullScan) {
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int n : {1, 2, 7, 8, 9, 40, 127, 128, 129, 300, 1000}) {
    const std::vector<Atom> atoms = randomAtoms(gen, n);
    Ion scan(atoms, someCharges(atoms), 40.0);
    Ion indexed(atoms, someCharges(atoms), 40.0);
    AtomIndex index;
    useIndex(indexed, index);
    MatrixField scan_field(scan.context, scan.shared, scan.scratch);
    MatrixField indexed_field(indexed.context, indexed.shared, indexed.scratch);
    int contacts = 0;
    for (int k = 0; k < 400; ++k) {
      // About an atom's surface (inside, on, just outside), at a lattice point, or far out.
      const Atom& a = atoms[gen() % atoms.size()];
      Vec3 p;
      const int where = k % 4;
      const double r = where == 0 ? a.radius * (1.0 + 0.3 * unit(gen)) : where == 1 ? a.radius : 25.0;
      Vec3 dir{unit(gen), unit(gen), unit(gen)};
      const double len = std::sqrt(qt::traj::squaredLength(dir));
      const double centre[3] = {a.x, a.y, a.z};
      for (int j = 0; j < 3; ++j) p[j] = (where == 3 ? 0.0 : centre[j]) + r * dir[j] / len;
      if (where == 2) p = {std::floor(8 * unit(gen)), std::floor(8 * unit(gen)), 0.0};
      double results[2][3] = {}, pos[2][3] = {}, dirs[2][3] = {{1, 0, 0}, {1, 0, 0}};
      Trajectory ts[2] = {scan.bind(results[0], 1.0, pos[0], dirs[0]),
                          indexed.bind(results[1], 1.0, pos[1], dirs[1])};
      qt::traj::ContactCheck checks[2];
      // The atom nearest at the last check, which the index takes as a hint: any atom.
      const int last_near = 1 + static_cast<int>(gen() % atoms.size());
      for (int s = 0; s < 2; ++s) {
        Ion& ion = s == 0 ? scan : indexed;
        ion.resetWorkRow();
        Trajectory& t = ts[s];
        for (int j = 0; j < 3; ++j) {
          t.x[j] = 1e-10 * p[j];
          t.x0[j] = 1e-10 * (p[j] - 0.4 * dir[j] / len);
          t.v[j] = -2000.0 * dir[j] / len;
        }
        t.dt = 1e-14;
        t.near_atom = last_near;
        t.gap_dist = 5.0;
        checks[s] = s == 0 ? qt::traj::fullCheck(scan_field, t, Vec3{0, 0, 0})
                           : qt::traj::fullCheck(indexed_field, t, Vec3{0, 0, 0});
      }
      const std::string what = std::to_string(n) + " atoms, point " + std::to_string(k);
      ASSERT_EQ(checks[1].contact, checks[0].contact) << what;
      ASSERT_EQ(checks[1].atom, checks[0].atom) << what;
      ASSERT_EQ(ts[1].near_atom, ts[0].near_atom) << what;
      ASSERT_TRUE(sameBits(&ts[1].gap_dist, &ts[0].gap_dist, 1)) << what;
      ASSERT_TRUE(sameBits(indexed.work_row.data(), scan.work_row.data(), n + 1)) << what;
      ASSERT_TRUE(sameBits(ts[1].x.data(), ts[0].x.data(), 3)) << what;
      ASSERT_TRUE(sameBits(ts[1].x0.data(), ts[0].x0.data(), 3)) << what;
      ASSERT_TRUE(sameBits(ts[1].v_end.data(), ts[0].v_end.data(), 3)) << what;
      ASSERT_TRUE(sameBits(pos[1], pos[0], 3)) << what;
      contacts += checks[0].contact;
    }
    EXPECT_GT(contacts, 0) << n << " atoms: the points should enter some spheres";
  }
}

// The walk in vector lanes (where the CPU has AVX2), and for up to 128 atoms the scan from the
// hinted atom's gap, against the plain walk, which the test above holds to the full scan: the
// same decision and distance at points about the surfaces, on lattice points, inside, far out
// and NaN, from any hint.
TEST(ContactIndex, WalkInLanesDecidesAsThePlainWalk) {
  std::mt19937_64 gen(9);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int n : {3, 17, 60, 128, 129, 700, 5000}) {
    const std::vector<Atom> atoms = randomAtoms(gen, n);
    Ion ion(atoms, someCharges(atoms), 40.0);
    AtomIndex index;
    useIndex(ion, index);
    int entered = 0;
    for (int k = 0; k < 3000; ++k) {
      const int near_row = static_cast<int>(gen() % atoms.size());
      const Atom& a = atoms[near_row];
      const int where = k % 5;
      const double r = where == 0 ? a.radius * (1.0 + 0.3 * unit(gen)) : where == 1 ? a.radius : where == 2 ? 0.0 : 30.0;
      Vec3 dir{unit(gen), unit(gen), unit(gen)};
      const double len = std::sqrt(qt::traj::squaredLength(dir));
      double p[3] = {a.x + r * dir[0] / len, a.y + r * dir[1] / len, a.z + r * dir[2] / len};
      if (where == 4) p[0] = std::floor(8 * unit(gen)), p[1] = std::floor(8 * unit(gen)), p[2] = 0.0;
      if (k % 97 == 0) p[k % 3] = std::nan("");
      const int hint = static_cast<int>(gen() % (atoms.size() + 1)) - 1;  // -1: none
      const AtomIndex::Nearest plain = index.nearestPlain(p, hint);
      // Any hint, the atom the point was placed by, and the atom decided (as a trajectory's
      // next check mostly has it).
      const int decided = plain.entered >= 0 ? plain.entered : plain.nearest;
      for (int h : {hint, near_row, decided}) {
        const AtomIndex::Nearest lanes = index.nearest(p, h);
        const std::string what = std::to_string(n) + " atoms, point " + std::to_string(k) + ", hint " + std::to_string(h);
        ASSERT_EQ(lanes.entered, plain.entered) << what;
        ASSERT_EQ(lanes.nearest, plain.nearest) << what;
        ASSERT_TRUE(sameBits(&lanes.dist, &plain.dist, 1)) << what;
      }
      entered += plain.entered >= 0;
    }
    EXPECT_GT(entered, 300) << n << " atoms: the points should enter some spheres";
  }
}

// Whole trajectories of both field forms, seeded: result rows and registers agree.
TEST(ContactIndex, TrajectoriesAreTheSameWithAndWithoutTheIndex) {
  std::mt19937_64 gen(5);
  for (int n : {17, 60, 250}) {
    const std::vector<Atom> atoms = randomAtoms(gen, n);
    for (int form = 0; form < 2; ++form) {
      std::vector<Charge> charges = someCharges(atoms);
      if (form == 0) charges.resize(2);  // loop form: up to three charges
      Ion scan(atoms, charges, 30.0);
      Ion indexed(atoms, charges, 30.0);
      AtomIndex index;
      useIndex(indexed, index);
      for (int i = 0; i < 30; ++i) {
        double out[2][9] = {};
        for (int s = 0; s < 2; ++s) {
          Ion& ion = s == 0 ? scan : indexed;
          qt::RngStream stream;
          qt::rng_seed(stream, i + 1.0);
          const double th = qt::rng_uniform(stream) * 3.141592653589793;
          const double ph = qt::rng_uniform(stream) * 6.283185307179586;
          const double nv[3] = {std::cos(th), std::sin(th) * std::cos(ph), std::sin(th) * std::sin(ph)};
          double* result = out[s];
          double* start_pos = out[s] + 3;
          double* start_dir = out[s] + 6;
          for (int k = 0; k < 3; ++k) {
            start_pos[k] = 25.0 * nv[k];
            start_dir[k] = -nv[k] + 0.05 * (k + 1);
          }
          ion.resetWorkRow();
          (form == 0 ? qt::integrateTrajectoryLoop : qt::integrateTrajectoryMatrix)(
              ion.context, ion.shared, ion.scratch, result, ion.work_row, 0.5 + 0.03 * i, start_pos, start_dir,
              stream);
        }
        EXPECT_TRUE(sameBits(out[1], out[0], 9)) << n << " atoms, form " << form << ", trajectory " << i;
      }
    }
  }
}

}  // namespace
