// The trajectory phases of one rotation: one in sphere mode, three (one per pair of box faces)
// in box mode, all in one parallel loop.
#pragma once

#include "geometry/domain.h"

namespace qt {

enum class PhaseKind { SpherePhase = 1, FaceXPhase = 2, FaceYPhase = 3, FaceZPhase = 4 };

// Trajectory counts of a rotation beside its results. Diagnostics only: no result reads them.
struct RotationTally {
  double launched = 0.0;
  double step_limited = 0.0;  // ended on the step limit of a flight
  double touched = 0.0;       // made at least one contact
};

struct PhaseResults {
  Matrix face_result_x;  // n_traj_x x 3
  Matrix face_result_y;
  Matrix face_result_z;
  double face_share[3] = {};  // the faces' unrounded shares of N_total (x, y, z)
  double box_norm = 0.0;      // from the unrounded x share
};

// Ions of this many atoms or more take the contact checks from an atom index (for a small
// ion the scan from the hinted atom's gap, faster than the scan of every atom already at 17).
inline constexpr int32_t kIndexedAtoms = 1;
bool useAtomIndex(const KernelParams& params, const PreparedIon& ion);

// Runs the phases of the rotation; leaves traj_result (sphere mode) or the three face
// results and box_norm (box mode); adds the launched trajectories to out7 and, when given,
// the rotation's counts to *tally.
void runPhases(emlrtCTX context, const KernelParams& params, const PreparedIon& ion,
               DomainRecord& domain, PhaseResults& results, double* out7, RotationTally* tally = nullptr);

}  // namespace qt
