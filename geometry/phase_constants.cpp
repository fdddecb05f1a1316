// The per-rotation constants the phases read, and the choice between the sphere and the box.
#include <cmath>

#include "arrays/matrix.h"
#include "geometry/domain_steps.h"
#include "host/host.h"
#include "numeric/constants.h"
#include "numeric/numeric.h"

namespace qt {

namespace {

constexpr double kStrongChargeLimit = 1.5;
constexpr double kSeedCeiling = 4294800000.0;
constexpr double kEightThirds = 2.6666666666666665;
constexpr double kAreaFactor = 1e-20;

// Reach of the single charge over the ion: the largest distance from the charge to an
// atom's far side, NaN reaches ignored, in metres. No atoms: NaN.
double singleChargeReach(emlrtCTX context, const PreparedIon& ion, double Number_atoms,
                         const DomainRecord& domain) {
  // charge_pos holds 1e10 times the metre position, the value this reach is measured from.
  const double q[3] = {at(domain.charge_pos, 0, 0), at(domain.charge_pos, 0, 1),
                       at(domain.charge_pos, 0, 2)};
  const Matrix& xyz = ion.atom_xyz;
  const int32_t atoms = atomRowsToVisit(ion, Number_atoms);
  double first = std::nan("");
  double reach = std::nan("");
  bool found = false;
  for (int32_t i = 0; i < atoms; ++i) {
    const double v[3] = {q[0] - at(xyz, i, 0), q[1] - at(xyz, i, 1), q[2] - at(xyz, i, 2)};
    const double t = norm3(v) + ion.contact_radius.data()[i];
    if (i == 0) first = t;
    if (!found) {
      if (!std::isnan(t)) {
        reach = t;
        found = true;
      }
    } else if (t > reach) {
      reach = t;
    }
  }
  host::pollInterrupt(context);
  return (found ? reach : first) * 1e-10;
}

void sphereModeSetup(const KernelParams& params, DomainRecord& domain) {
  const double* c = domain.centroid;
  const double r = domain.r_sphere;
  for (int k = 0; k < 3; ++k) {
    domain.dom_bounds_m[2 * k] = (c[k] - r) * 1e-10;
    domain.dom_bounds_m[2 * k + 1] = (r + c[k]) * 1e-10;
  }
  const int32_t count = truncToCount(params.N_total);
  fill2(domain.traj_result, count, 3, 0.0);
  domain.sphere_norm =
      ((((params.N_total * kEightThirds) / params.rho_g) * params.m_gas) / domain.sphere_area) /
      kAreaFactor;
  domain.last_traj = count - 1;
}

}  // namespace

double seedBase(double seed_angle, double N_total) {
  const double s = std::sin(seed_angle);
  const double v = std::fabs((s * s) * kSeedCeiling);
  double base = std::round(v + 1.0);  // halves away from zero
  // Keeps the seeds of the rotation's trajectories below the ceiling.
  if (base + N_total >= kSeedCeiling) base = base - 2.0 * N_total;
  return base;
}

void strongCharges(const Matrix& charge_q, int32_t n_charged, DomainRecord& domain) {
  int32_t count = 0;
  for (int32_t i = 0; i < n_charged; ++i) {
    if (std::fabs(charge_q.data()[i]) > kStrongChargeLimit) ++count;
  }
  domain.has_strong_charge = count > 0 ? 1 : 0;
  if (count == 0) {
    resize2(domain.strong_charge_idx, 0, 0);
    return;
  }
  resize2(domain.strong_charge_idx, count, 1);
  int32_t k = 0;
  for (int32_t i = 0; i < n_charged; ++i) {
    if (std::fabs(charge_q.data()[i]) > kStrongChargeLimit) {
      domain.strong_charge_idx.data()[k++] = static_cast<double>(i + 1);
    }
  }
}

void phaseConstants(emlrtCTX context, const KernelParams& params, const PreparedIon& ion,
                    DomainRecord& domain, double* out7) {
  domain.dt_base = (1e-10 / params.v_c) / kTimeScaleDivisor;
  *out7 = 0.0;
  domain.r_single_m =
      domain.n_charged == 1 ? singleChargeReach(context, ion, params.Number_atoms, domain) : 0.0;
  strongCharges(ion.charge_q, domain.n_charged, domain);
  domain.seed_base = seedBase(ion.seed_angle, params.N_total);
  // Box volume against sphere volume, as written: (Ly*Lz)*Lx > (4 pi r^2 * r) / 3.
  domain.sphere_mode =
      (domain.face_area[0] * domain.dom_len[0]) > ((domain.sphere_area * domain.r_sphere) / 3.0);
  if (domain.sphere_mode) sphereModeSetup(params, domain);
}

}  // namespace qt
