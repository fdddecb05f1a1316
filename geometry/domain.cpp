// The domain record's life cycle, the charge summary, and setupDomain, which runs the steps
// of the domain set-up in their fixed order.
#include "geometry/domain.h"

#include <algorithm>
#include <utility>

#include "arrays/matrix.h"
#include "geometry/domain_steps.h"
#include "host/host.h"
#include "numeric/numeric.h"

namespace qt {

int32_t atomRowsToVisit(const PreparedIon& ion, double Number_atoms) {
  return std::min({truncToCount(Number_atoms), rows(ion.atom_xyz), numel(ion.contact_radius)});
}

void chargeSummary(const PreparedIon& ion, DomainRecord& domain) {
  const int32_t n = numel(ion.charged_idx);
  domain.n_charged = n;
  domain.many_charges = n > 3 ? 1 : 0;
  fill2(domain.charge_ones, n, 1, 1.0);
  resize2(domain.charge_sq, n, 1);
  for (int32_t i = 0; i < n; ++i) {
    const double q = ion.charge_q.data()[i];
    domain.charge_sq.data()[i] = q * q;
  }
  // Taken back from the metre positions (not copied from atom_xyz), so that every later
  // comparison of charged positions sees the same values as the field sums.
  resize2(domain.charge_pos, n, 3);
  for (int c = 0; c < 3; ++c) {
    for (int32_t i = 0; i < n; ++i) at(domain.charge_pos, i, c) = 1e10 * at(ion.charge_pos_m, i, c);
  }
}

namespace {

// Clears every scalar field so that nothing of the previous rotation carries over; the
// arrays stay and are resized by the steps.
void resetScalars(DomainRecord& domain) {
  DomainRecord fresh;
  fresh.charge_ones = std::move(domain.charge_ones);
  fresh.charge_sq = std::move(domain.charge_sq);
  fresh.charge_pos = std::move(domain.charge_pos);
  fresh.strong_charge_idx = std::move(domain.strong_charge_idx);
  fresh.traj_result = std::move(domain.traj_result);
  domain = std::move(fresh);
}

}  // namespace

void setupDomain(emlrtCTX context, const KernelParams& params, const PreparedIon& ion,
                 DomainRecord& domain, double* out7) {
  resetScalars(domain);
  chargeSummary(ion, domain);
  boundingBoxes(ion, domain);
  if (domain.search_applies) {
    // The starting points stay fixed as the reference every moved coordinate is taken from.
    double start[6][3];
    std::copy(&domain.probe_pts[0][0], &domain.probe_pts[0][0] + 18, &start[0][0]);
    pushOutSearch(context, start, ion.charge_pos_m, ion.charge_q, domain.charge_ones,
                  params.Kappa, domain.probe_pts);
  }
  buildDomain(params.boxdomain, domain);
  enclosingSphere(context, ion, params.Number_atoms, params.boxdomain, domain);
  phaseConstants(context, params, ion, domain, out7);
}

}  // namespace qt
