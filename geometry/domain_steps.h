// The steps of the domain set-up, in the order setupDomain runs them. Each step reads what
// the earlier ones left in the record.
#pragma once

#include "geometry/domain.h"

namespace qt {

// Atom rows the per-atom loops visit: trunc(Number_atoms), which equals the table's row
// count for a valid call, but never more rows than the atom arrays hold.
int32_t atomRowsToVisit(const PreparedIon& ion, double Number_atoms);

// Step 1: charge count, integrator variant, ones and squared charges, and the charged
// positions in coordinate units taken back from their metre values.
void chargeSummary(const PreparedIon& ion, DomainRecord& domain);

// True when the push-out search runs: more than one charge, or one charge above 1.
bool searchApplies(int32_t n_charged, const Matrix& charge_q);

// Step 2: atom box (widened by the largest contact radius), charge box, and when the search
// applies the six extreme charged atoms with their positions as the starting points in
// probe_pts.
void boundingBoxes(const PreparedIon& ion, DomainRecord& domain);

// Field level Kappa * |E|^2 of the point charges at the point p (coordinate units).
double fieldLevel(const double p[3], const Matrix& charge_pos_m,
                  const Matrix& charge_q, const Matrix& charge_ones,
                  double Kappa);

// Step 3: walks each starting point of P0 outward along its axis until the field level is
// at most 0.005 or the offset limit is reached; P receives the last evaluated points.
void pushOutSearch(emlrtCTX context, const double P0[6][3], const Matrix& charge_pos_m,
                   const Matrix& charge_q, const Matrix& charge_ones,
                   double Kappa, double P[6][3]);

// Step 4: box corners, edge lengths, face areas and metre bounds.
void buildDomain(double boxdomain, DomainRecord& domain);
// Step 4: centroid and the sphere about it that holds every contact sphere and reaches the
// search points.
void enclosingSphere(emlrtCTX context, const PreparedIon& ion, double Number_atoms,
                     double boxdomain, DomainRecord& domain);

// Step 5 parts, exposed for their own checks.
double seedBase(double seed_angle, double N_total);
void strongCharges(const Matrix& charge_q, int32_t n_charged, DomainRecord& domain);

// Step 5: time scale, out7 reset, single-charge reach, strong charges, seed base, and the
// choice of sphere or box mode with the sphere-mode set-up.
void phaseConstants(emlrtCTX context, const KernelParams& params, const PreparedIon& ion,
                    DomainRecord& domain, double* out7);

}  // namespace qt
