// The prepared ion: contact radii, partial charges, centred coordinates, and per rotation
// the orientation and the charge sites.
#pragma once

#include "arrays/matrix.h"
#include "ion/params.h"
#include "numeric/rng.h"

namespace qt {

struct PreparedIon {
  Matrix contact_radius;  // N
  double contact_radius_max = 0.0;
  Matrix contact_radius_sq;  // N
  Matrix partial_charge;     // N x 1 (column 5), or 1 x N of NaN
  Matrix atom_xyz;           // N x 3, centred, oriented per rotation
  Matrix rotation_factor;    // 1 x n_rot
  Matrix sentinel_row;       // 1 x trunc(M + 1) of 1000
  Matrix sentinel_row_copy;  // same content, separate array
  Matrix atom_ones;          // trunc(M) of 1.0
  double seed_angle = 0.0;   // seedn * 1e9, when n_rot >= 1
  // Rebuilt at every rotation.
  Matrix charged_idx;   // n_q x 1 (1-based, as doubles), or [1]
  Matrix charge_pos_m;  // n_q x 3 metres, or 1 x 3 zeros
  Matrix charge_q;      // n_q x 1, or [z]
  // Product buffer of the orientation (N x 3); grown once, reused by every rotation.
  Matrix orient_scratch;

  // Frees everything except rotation_factor, which the final statistics still read.
  void releaseWorkingArrays();
};

// The console line of the total-charge check.
inline constexpr const char* kChargeMismatchLine =
    "Total charge does not agree with sum of partial charges\n";

// n_rot: n_rotations truncated toward zero; a negative or NaN count runs no rotation.
int rotationCount(const KernelParams& params);

// Seeds the call's main stream from seedn, then fills the prepared arrays, sizes out1 to
// n_rot x 3 zeros and sets out7 to 0.
void prepareIon(const KernelParams& params, const KernelOutputs& outputs, PreparedIon& ion,
                RngStream& main_stream);
// Orients atom_xyz for rotation r (1-based): three draws of the main stream and three dgemm
// products, or the axis permutation of the three axis orientations.
void orientIon(const KernelParams& params, int rotation, PreparedIon& ion, RngStream& main_stream);
// Lists the charge sites and prints the total-charge line when the charges disagree with z.
void chargeSites(const KernelParams& params, PreparedIon& ion);

}  // namespace qt
