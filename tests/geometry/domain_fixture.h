// A hand-built oriented ion with its charge sites, and a domain record to fill from it.
#pragma once

#include <cmath>
#include <vector>

#include "arrays/matrix.h"
#include "geometry/domain.h"
#include "host/host.h"

namespace qt::testing {

inline constexpr double kNoCharge = NAN;

struct Atom {
  double x, y, z;
  double contact;             // contact radius (atom radius + probe radius)
  double charge = kNoCharge;  // NaN: the atom carries no partial charge
};

inline KernelParams defaultParams(int atoms) {
  KernelParams p{};
  p.boxdomain = 1.0;
  p.z = 1.0;
  p.N_total = 10.0;
  p.rho_g = 1.145021;
  p.Kappa = 1e-36;
  p.n_rotations = 1.0;
  p.m_gas = 4.65173e-26;
  p.v_c = 2000.0;
  p.Number_atoms = atoms;
  p.seedn = 0.0;
  p.RezuvoVE = 1.0;
  return p;
}

// The ion as the ion preparation leaves it for one rotation: coordinates as given (already
// oriented), charge sites of the atoms with a charge, or the whole charge z at the origin
// when no atom has one.
class Scene {
 public:
  explicit Scene(const std::vector<Atom>& atoms, double z = 1.0)
      : params(defaultParams(static_cast<int>(atoms.size()))) {
    params.z = z;
    context_ = host::createContext(0);
    host::enterScope(context_);
    setAtoms(atoms);
  }
  ~Scene() {
    host::leaveScope(context_);
    host::destroyContext(context_);
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // Replaces the atoms (as a new rotation of another ion would); Number_atoms follows.
  void setAtoms(const std::vector<Atom>& atoms) {
    const int32_t n = static_cast<int32_t>(atoms.size());
    params.Number_atoms = n;
    resize1(ion.contact_radius, n);
    resize2(ion.atom_xyz, n, 3);
    std::vector<int32_t> charged;
    for (int32_t i = 0; i < n; ++i) {
      at(ion.atom_xyz, i, 0) = atoms[i].x;
      at(ion.atom_xyz, i, 1) = atoms[i].y;
      at(ion.atom_xyz, i, 2) = atoms[i].z;
      ion.contact_radius.data()[i] = atoms[i].contact;
      if (!std::isnan(atoms[i].charge)) charged.push_back(i);
    }
    ion.contact_radius_max = atoms.empty() ? NAN : atoms[0].contact;
    for (const Atom& a : atoms) {
      if (a.contact > ion.contact_radius_max) ion.contact_radius_max = a.contact;
    }
    if (charged.empty()) {
      fill2(ion.charged_idx, 1, 1, 1.0);
      fill2(ion.charge_pos_m, 1, 3, 0.0);
      fill2(ion.charge_q, 1, 1, params.z);
      return;
    }
    const int32_t q = static_cast<int32_t>(charged.size());
    resize2(ion.charged_idx, q, 1);
    resize2(ion.charge_pos_m, q, 3);
    resize2(ion.charge_q, q, 1);
    for (int32_t j = 0; j < q; ++j) {
      ion.charged_idx.data()[j] = charged[j] + 1.0;
      for (int c = 0; c < 3; ++c) at(ion.charge_pos_m, j, c) = 1e-10 * at(ion.atom_xyz, charged[j], c);
      ion.charge_q.data()[j] = atoms[charged[j]].charge;
    }
  }

  void setSeedn(double seedn) {
    params.seedn = seedn;
    ion.seed_angle = seedn * 1e9;
  }

  void run() { setupDomain(context_, params, ion, domain, &out7); }
  emlrtCTX context() const { return context_; }

  KernelParams params;
  PreparedIon ion;
  DomainRecord domain;
  double out7 = 99.0;  // anything but 0: set-up must reset it

 private:
  emlrtCTX context_ = nullptr;
};

// Offset of search point j from its starting point along its axis.
inline double searchOffset(const DomainRecord& d, const double start[3], int j) {
  const int axis = j % 3;
  return j < 3 ? start[axis] - d.probe_pts[j][axis] : d.probe_pts[j][axis] - start[axis];
}

}  // namespace qt::testing
