// The launch regions: the box domain from the boxes (and the search points when the search
// ran), and the sphere about the centroid that encloses every contact sphere.
#include <cmath>

#include "arrays/matrix.h"
#include "geometry/domain_steps.h"
#include "host/host.h"
#include "numeric/numeric.h"

namespace qt {

namespace {

constexpr double kToMetres = 1e-10;
constexpr double kFourPi = 12.566370614359172;

}  // namespace

void buildDomain(double boxdomain, DomainRecord& domain) {
  const double(&P)[6][3] = domain.probe_pts;
  for (int k = 0; k < 3; ++k) {
    const double atomLo = domain.atom_box_lo[k];
    const double atomHi = domain.atom_box_hi[k];
    const double chargeLo = domain.charge_box_lo[k];
    const double chargeHi = domain.charge_box_hi[k];
    if (domain.search_applies) {
      domain.dom_lo[k] = min2(atomLo, P[k][k]);
      domain.dom_hi[k] = max2(atomHi, P[k + 3][k]);
    } else if (boxdomain == 1.0) {
      // A margin of one unit widens the atom box as well.
      domain.dom_lo[k] = min2(atomLo - 1.0, chargeLo - 1.0);
      domain.dom_hi[k] = max2(atomHi + 1.0, chargeHi + 1.0);
    } else {
      domain.dom_lo[k] = min2(atomLo, chargeLo - boxdomain);
      domain.dom_hi[k] = max2(atomHi, chargeHi + boxdomain);
    }
  }
  for (int k = 0; k < 3; ++k) domain.dom_len[k] = domain.dom_hi[k] - domain.dom_lo[k];
  const double Lx = domain.dom_len[0];
  const double Ly = domain.dom_len[1];
  const double Lz = domain.dom_len[2];
  domain.face_area[0] = Ly * Lz;
  domain.face_area[1] = Lx * Lz;
  domain.face_area[2] = Lx * Ly;
  for (int k = 0; k < 3; ++k) {
    domain.dom_bounds_m[2 * k] = domain.dom_lo[k] * kToMetres;
    domain.dom_bounds_m[2 * k + 1] = domain.dom_hi[k] * kToMetres;
  }
}

void enclosingSphere(emlrtCTX context, const PreparedIon& ion, double Number_atoms,
                     double boxdomain, DomainRecord& domain) {
  const Matrix& xyz = ion.atom_xyz;
  double sums[3];
  columnSums3(xyz.data(), rows(xyz), sums);
  for (int k = 0; k < 3; ++k) domain.centroid[k] = sums[k] / Number_atoms;
  const double* c = domain.centroid;

  // Furthest reach of a contact sphere; an atom whose reach is not a number is skipped.
  double r = 0.0;
  const int32_t atoms = atomRowsToVisit(ion, Number_atoms);
  for (int32_t i = 0; i < atoms; ++i) {
    const double v[3] = {at(xyz, i, 0) - c[0], at(xyz, i, 1) - c[1], at(xyz, i, 2) - c[2]};
    const double t = norm3(v) + ion.contact_radius.data()[i];
    if (t >= r) r = t;
  }
  host::pollInterrupt(context);

  if (domain.search_applies) {
    // The largest single coordinate offset of a search point, scanned column by column.
    double offsets[18];
    for (int k = 0; k < 3; ++k) {
      for (int j = 0; j < 6; ++j) offsets[6 * k + j] = std::fabs(domain.probe_pts[j][k] - c[k]);
    }
    domain.r_sphere = max2(r, nanMax(offsets, 18));
  } else {
    domain.r_sphere = max2(r, boxdomain);
  }
  domain.sphere_area = (domain.r_sphere * domain.r_sphere) * kFourPi;
}

}  // namespace qt
