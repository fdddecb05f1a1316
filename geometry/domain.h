// The per-rotation launch region and phase constants.
#pragma once

#include <cstdint>

#include "ion/ion.h"

namespace qt {

struct DomainRecord {
  int32_t n_charged = 0;
  int32_t many_charges = 0;
  Matrix charge_ones;  // n_charged x 1 of 1.0
  Matrix charge_sq;    // n_charged x 1
  Matrix charge_pos;   // n_charged x 3, coordinate units
  double atom_box_lo[3] = {};
  double atom_box_hi[3] = {};
  double charge_box_lo[3] = {};
  double charge_box_hi[3] = {};
  bool search_applies = false;  // more than one charge, or a single charge above 1
  // 1-based rows of charge_pos attaining min x, y, z, max x, y, z; 0 when a coordinate
  // column holds no number at all, so that no charged atom attains the corner.
  int32_t extreme_charge[6] = {};
  // Search points, rows -x, -y, -z, +x, +y, +z (when the search applies); a row whose
  // extreme atom is missing is NaN.
  double probe_pts[6][3] = {};
  double dom_lo[3] = {};
  double dom_hi[3] = {};
  double dom_len[3] = {};       // Lx, Ly, Lz
  double face_area[3] = {};     // Ly*Lz, Lx*Lz, Lx*Ly
  double dom_bounds_m[6] = {};  // xlo, xhi, ylo, yhi, zlo, zhi in metres
  double centroid[3] = {};
  double r_sphere = 0.0;
  double sphere_area = 0.0;
  double dt_base = 0.0;
  double r_single_m = 0.0;
  int32_t has_strong_charge = 0;
  Matrix strong_charge_idx;  // k x 1 (1-based, as doubles) or 0 x 0
  double seed_base = 0.0;
  bool sphere_mode = false;
  Matrix traj_result;  // N_total x 3 (sphere mode)
  double sphere_norm = 0.0;
  int32_t last_traj = 0;
};

// Fills the record for the ion in its current orientation; sets out7 to 0.
void setupDomain(emlrtCTX context, const KernelParams& params, const PreparedIon& ion,
                 DomainRecord& domain, double* out7);

}  // namespace qt
