// Launch of one trajectory (the body of a phase loop) and the samplers of its start.
// Internal to the sampling stage; exposed for its tests.
#pragma once

#include <cstdint>

#include "geometry/domain.h"
#include "numeric/rng.h"
#include "sampling/phases.h"
#include "trajectory/trajectory.h"

namespace qt {

// Either integrator: integrateTrajectoryMatrix or integrateTrajectoryLoop.
using IntegratorFn = void (*)(emlrtCTX context, const TrajectoryShared& shared,
                              TrajectoryScratch& scratch, double result_row[3],
                              Matrix& work_row, double speed_factor,
                              const double start_pos[3], const double start_dir[3],
                              RngStream& stream);

// Everything one phase loop reads; shared by all threads and never written during the loop
// except for the rows of `result`.
struct PhaseLoop {
  PhaseKind kind = PhaseKind::SpherePhase;
  int32_t count = 0;             // trajectories 0 .. count - 1
  double phase_seed_base = 0.0;  // trajectory i is seeded with (i + 1) + phase_seed_base
  double N_total = 0.0;          // decides the half of the sphere phase a trajectory is in
  const DomainRecord* domain = nullptr;
  const Matrix* sentinel_row = nullptr;  // what every work row starts as
  TrajectoryShared shared{};
  IntegratorFn integrate = nullptr;
  Matrix* result = nullptr;  // count x 3
};

// Private data of one thread of a phase loop.
struct PhaseThreadWork {
  Matrix work_row;
  TrajectoryScratch scratch{};
  double launched_count = 0.0;
  // The stream the current trajectory draws from, and the streams of the thread's next
  // trajectories (first_seeded, first_seeded + 1, ...), seeded together.
  RngStream stream;
  RngStream seeded[kRngLanes];
  int32_t first_seeded = -1;
  int32_t seeded_count = 0;
};

struct TrajectoryStart {
  double start_pos[3] = {};
  double start_dir[3] = {};
  double speed_factor = 0.0;
};

// The integrator inputs of a phase, from the kernel parameters, the prepared ion and the
// domain record of the rotation (dom_bounds_m as the record holds it).
TrajectoryShared makeTrajectoryShared(const KernelParams& params, const PreparedIon& ion,
                                      const DomainRecord& domain);
// A phase over `count` trajectories writing into `result`; picks the matrix-form integrator
// when the rotation has more than three charges.
PhaseLoop makePhaseLoop(const KernelParams& params, const PreparedIon& ion,
                        const DomainRecord& domain, PhaseKind kind, int32_t count,
                        double phase_seed_base, Matrix& result);

// Box mode: how N_total is divided among the three pairs of faces, and the normaliser.
struct FaceCounts {
  double face_weight_sum;
  double n_traj_x;
  double n_traj_y;
  double n_traj_z;
  double box_norm;
};
FaceCounts faceCounts(const double face_area[3], double N_total, double rho_g, double m_gas);

// The phases of the rotation, in the order they run: one (sphere mode) or three (box mode,
// x, y, z faces). Box mode also sets box_norm and sizes and zeroes the face results.
// Returns the number of phases.
int32_t planPhases(const KernelParams& params, const PreparedIon& ion, DomainRecord& domain,
                   PhaseResults& results, PhaseLoop loops[3]);

// ---- samplers (draw from the trajectory's stream) ---------------------------------------
// Speed factor of density proportional to x^4 exp(-x^2) on (0, 5], by rejection.
double sampleSpeedFactor(emlrtCTX context, RngStream& stream);
// Real cube root with one Newton refinement.
double realCubeRoot(double x);
// Start on the sphere of radius r_sphere about the centroid; the first half of the phase's
// trajectories (N_total / 2 >= i + 1) enters through one hemisphere, the rest mirrored in x.
void sampleSphereStart(emlrtCTX context, RngStream& stream, const DomainRecord& domain,
                       double N_total, int32_t i, TrajectoryStart& start, double& launched_count);
void sampleFaceXStart(emlrtCTX context, RngStream& stream, const DomainRecord& domain,
                      TrajectoryStart& start, double& launched_count);
void sampleFaceYStart(emlrtCTX context, RngStream& stream, const DomainRecord& domain,
                      TrajectoryStart& start, double& launched_count);
void sampleFaceZStart(emlrtCTX context, RngStream& stream, const DomainRecord& domain,
                      TrajectoryStart& start, double& launched_count);

// ---- the phase loop --------------------------------------------------------------------
// Trajectory i of the phase on the calling thread: seed its stream, sample the start,
// integrate, store row i of the result, poll the interrupt request.
void launchTrajectory(emlrtCTX context, const PhaseLoop& loop, int32_t i, PhaseThreadWork& work);
// Trajectories first .. end - 1 of the phase on the calling thread, in index order (the
// unit of work a phase loop hands to a thread).
void launchTrajectoryRange(emlrtCTX context, const PhaseLoop& loop, int32_t first, int32_t end,
                           PhaseThreadWork& work);
// Trajectories per unit of work of a phase loop: a whole number of seeding batches, so that a
// thread's batch never reaches into trajectories another thread runs.
inline constexpr int32_t kTrajectoryChunk = kRngLanes;
static_assert(kTrajectoryChunk % kRngLanes == 0);
// One parallel loop over the phase's trajectories, in chunks of kTrajectoryChunk handed to
// whichever thread is free; each thread that finished without a host error adds its launched
// count to *out7 and its counts to *tally (when given).
void runTrajectoryPhase(emlrtCTX context, const PhaseLoop& loop, double* out7, RotationTally* tally = nullptr);

}  // namespace qt
