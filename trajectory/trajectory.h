// One probe trajectory through the ion's polarization field: the call both integrators
// share. Read-only inputs common to every trajectory of a phase are grouped in
// TrajectoryShared; per-thread scratch, sized once per thread and phase, in TrajectoryScratch.
#pragma once

#include "arrays/matrix.h"

namespace qt {

class AtomIndex;
struct RngStream;

struct TrajectoryShared {
  // Arrays (shared, never written by the integrators).
  const Matrix* sentinel_row_copy;  // 1 x (N + 1) of 1000
  const Matrix* contact_radius_sq;  // N
  const Matrix* atom_ones;          // N of 1.0
  const Matrix* contact_radius;     // N
  const Matrix* charge_q;           // n x 1
  const Matrix* charge_sq;          // n x 1
  const Matrix* charged_idx;        // only its row count is read
  const Matrix* charge_pos_m;       // n x 3, metres
  const Matrix* atom_xyz;           // N x 3, coordinate units
  const Matrix* charge_ones;        // n x 1 of 1.0
  const Matrix* strong_charge_idx;  // k x 1 or 0 x 0
  const double* dom_bounds_m;       // 6: xlo, xhi, ylo, yhi, zlo, zhi (metres)
  // Scalars.
  int n_charged;  // charged atoms (rows of charge_pos_m)
  double deltatenhance;
  double random_C;
  double diffusive;
  double r_single_m;
  double Force_const;
  double dt_base;
  double a;
  double m_gas;
  double v_c;
  double v_c2;
  double v_c_return;
  double Number_atoms;
  double flight_limit;  // the most flights of one trajectory (the input multiplier)
  double v_c_t;
  bool has_strong_charge;  // some |q| > 1.5: the step is cut near those charges
  // Spatial index of the atoms for the contact checks, or null: every check scans every atom.
  const AtomIndex* atom_index = nullptr;
  // A flight writes a few entries of the work row: with a uniform sentinel row its
  // classification, the next flight's fresh row and the row left for the next trajectory come
  // from those entries alone. False: every entry read and copied each time (the reference).
  bool sparse_work_row = true;
};

// Scratch of one thread, created once per thread and phase and reused by every trajectory:
// the integrators allocate nothing per trajectory or per step.
struct TrajectoryScratch {
  Matrix atom_diff;       // N x 3: atom centres minus the probe (full scan)
  Matrix atom_dist;       // N: distances of the full scan
  IndexArray atom_hits;   // N: atoms the probe is inside (indexed check)
  Matrix charge_diff;     // n x 4: charges minus the probe, or four points' weights (matrix form)
  Matrix charge_inv;      // n: reciprocal squared distances (matrix form)
  Matrix charge_t;        // n: q / r^3 (matrix form)
  Matrix charge_h;        // n: weights of the force sum (matrix form)
  // Counts over the trajectories this scratch served. Diagnostics only: no result reads them.
  double step_limit_ends = 0.0;  // the last flight ran out of steps before a contact or the exit
  double touched = 0.0;          // at least one contact with the ion
  // Whether the work rows are kept from the entries written (sparse_work_row, and every entry
  // of the sentinel row copy has the bits of sentinel_value, not NaN).
  bool sparse_row = false;
  double sentinel_value = 0.0;
};

// Sizes the scratch for the shared inputs (it frees itself) and checks the sentinel row.
void sizeTrajectoryScratch(const TrajectoryShared& shared, TrajectoryScratch& scratch);

// Both integrators: result_row (3, zeroed by the caller) receives the momentum transfer;
// work_row is the caller's fresh copy of the sentinel row (with scratch.sparse_row the
// integrators leave it one again, so that the caller need not copy it for the next
// trajectory); the probe starts at start_pos (coordinate units) in the unit direction
// start_dir; the contacts draw from stream.
void integrateTrajectoryLoop(emlrtCTX context, const TrajectoryShared& shared,
                             TrajectoryScratch& scratch, double result_row[3],
                             Matrix& work_row, double speed_factor,
                             const double start_pos[3], const double start_dir[3],
                             RngStream& stream);
void integrateTrajectoryMatrix(emlrtCTX context, const TrajectoryShared& shared,
                               TrajectoryScratch& scratch, double result_row[3],
                               Matrix& work_row, double speed_factor,
                               const double start_pos[3], const double start_dir[3],
                               RngStream& stream);

}  // namespace qt
