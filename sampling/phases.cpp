// The trajectory phases of one rotation. Sphere mode runs one phase of trunc(N_total)
// trajectories; box mode divides N_total among the three pairs of box faces, one phase per
// pair, x faces first; the phases of a rotation share one parallel loop. Trajectory seeds
// follow on from one phase to the next, so over a rotation they are seed_base + 1,
// seed_base + 2, ... whatever the thread count.
#include "sampling/phases.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>

#include "arrays/matrix.h"
#include "geometry/atom_index.h"
#include "host/host.h"
#include "numeric/constants.h"
#include "numeric/numeric.h"
#include "numeric/rng.h"
#include "sampling/count_lock.h"
#include "sampling/launch.h"

namespace qt {
namespace {

constexpr double kAreaFactor = 1e-20;

}  // namespace

FaceCounts faceCounts(const double face_area[3], double N_total, double rho_g, double m_gas) {
  FaceCounts f;
  f.face_weight_sum = ((face_area[2] * 2.0 + face_area[1] * 2.0) / kPi) + face_area[0];
  f.share_x = (((face_area[0] * N_total) * 2.0) / 2.0) / f.face_weight_sum;
  f.share_y = (((face_area[1] * 2.0) * N_total) / kPi) / f.face_weight_sum;
  f.share_z = (((face_area[2] * 2.0) * N_total) / kPi) / f.face_weight_sum;
  f.n_traj_x = std::ceil(f.share_x);
  f.n_traj_y = std::round(f.share_y);
  f.n_traj_z = std::round(f.share_z);
  // From the unrounded upstream share: each face's mean is weighted by its own unrounded
  // share, so the rounding of the counts does not bias the result.
  f.box_norm = ((((f.share_x / rho_g) * m_gas) / face_area[0]) / kAreaFactor);
  return f;
}

PhaseLoop makePhaseLoop(const KernelParams& params, const PreparedIon& ion,
                        const DomainRecord& domain, PhaseKind kind, int32_t count,
                        double phase_seed_base, Matrix& result) {
  PhaseLoop loop;
  loop.kind = kind;
  loop.count = count;
  loop.phase_seed_base = phase_seed_base;
  loop.N_total = params.N_total;
  loop.domain = &domain;
  loop.sentinel_row = &ion.sentinel_row;
  loop.shared = makeTrajectoryShared(params, ion, domain);
  loop.integrate = domain.many_charges != 0 ? integrateTrajectoryMatrix : integrateTrajectoryLoop;
  loop.result = &result;
  return loop;
}

void runTrajectoryPhases(emlrtCTX context, const PhaseLoop* loops, int32_t phaseCount, double* out7,
                         RotationTally* tally) {
  phaseCount = std::min(phaseCount, kMaxPhases);
  int64_t total = 0;
  for (int32_t p = 0; p < phaseCount; ++p) total += std::max(loops[p].count, 0);
  if (total == 0) return;

  host::ParallelRegion region(context, loopThreads(total, omp_get_max_threads()));
  const int threads = region.threadCount();
  // Each phase's trajectories are claimed by whichever thread is free.
  std::optional<TrajectoryChunks> chunks[kMaxPhases];
  for (int32_t p = 0; p < phaseCount; ++p) chunks[p].emplace(loops[p].count, threads);
  std::atomic<bool> stopped{false};  // a thread failed: no thread starts another phase
#pragma omp parallel num_threads(threads)
  {
    const int thread = omp_get_thread_num();
    PhaseThreadWork work;  // its arrays free themselves, also after a failed set-up
    for (int32_t p = 0; p < phaseCount && !stopped.load(std::memory_order_relaxed); ++p) {
      const PhaseLoop& loop = loops[p];
      if (loop.count <= 0) continue;
      // The work row too: every thread allocates here, whether or not it gets trajectories
      // (the phases of a rotation share their sizes, so only the first allocates).
      region.run(thread, [&](emlrtCTX) {
        sizeTrajectoryScratch(loop.shared, work.scratch);
        resize2(work.work_row, 1, cols(*loop.sentinel_row));
      });
      // The thread's seeded streams are those of the phase's trajectories.
      work.first_seeded = -1;
      work.seeded_count = 0;

      // Chunks of consecutive trajectories, claimed by whichever thread is free (a thread keeps
      // its side-by-side trajectories going across the chunks it claims): trajectory times are
      // heavy-tailed (a protein's vary severalfold), and a busy machine slows some
      // threads, so fixed blocks would leave threads idle. Each row and each stream depends
      // on the phase and the trajectory index alone, and the per-thread counts are sums of
      // whole numbers (exact in any grouping), so the results do not depend on which thread
      // ran what.
      region.run(thread, [&](emlrtCTX threadContext) { launchTrajectoryChunks(threadContext, loop, chunks[p].value(), work); });
      if (region.failed(thread)) stopped.store(true, std::memory_order_relaxed);
    }

    omp_set_nest_lock(module::countLock());
    if (!region.failed(thread)) {
      *out7 = *out7 + work.launched_count;
      if (tally != nullptr) {
        tally->launched += work.launched_count;
        tally->step_limited += work.scratch.step_limit_ends;
        tally->touched += work.scratch.touched;
      }
    }
    omp_unset_nest_lock(module::countLock());
  }

  region.report();
}

void runTrajectoryPhase(emlrtCTX context, const PhaseLoop& loop, double* out7, RotationTally* tally) {
  runTrajectoryPhases(context, &loop, 1, out7, tally);
}

int32_t planPhases(const KernelParams& params, const PreparedIon& ion, DomainRecord& domain,
                   PhaseResults& results, PhaseLoop loops[3]) {
  if (domain.sphere_mode) {
    loops[0] = makePhaseLoop(params, ion, domain, PhaseKind::SpherePhase, truncToCount(params.N_total),
                             domain.seed_base, domain.traj_result);
    return 1;
  }

  const FaceCounts counts = faceCounts(domain.face_area, params.N_total, params.rho_g, params.m_gas);
  results.box_norm = counts.box_norm;
  results.face_share[0] = counts.share_x;
  results.face_share[1] = counts.share_y;
  results.face_share[2] = counts.share_z;
  const int32_t nx = truncToCount(counts.n_traj_x);
  const int32_t ny = truncToCount(counts.n_traj_y);
  const int32_t nz = truncToCount(counts.n_traj_z);
  fill2(results.face_result_x, nx, 3, 0.0);
  fill2(results.face_result_y, ny, 3, 0.0);
  fill2(results.face_result_z, nz, 3, 0.0);

  // Each phase's seeds follow on from the previous phase's.
  const double seed_x = domain.seed_base;
  const double seed_y = seed_x + counts.n_traj_x;
  const double seed_z = seed_y + counts.n_traj_y;
  loops[0] = makePhaseLoop(params, ion, domain, PhaseKind::FaceXPhase, nx, seed_x, results.face_result_x);
  loops[1] = makePhaseLoop(params, ion, domain, PhaseKind::FaceYPhase, ny, seed_y, results.face_result_y);
  loops[2] = makePhaseLoop(params, ion, domain, PhaseKind::FaceZPhase, nz, seed_z, results.face_result_z);
  return 3;
}

bool useAtomIndex(const KernelParams& params, const PreparedIon& ion) {
  const int32_t n = rows(ion.atom_ones);
  return n >= kIndexedAtoms && std::trunc(params.Number_atoms) == n && rows(ion.atom_xyz) == n &&
         rows(ion.contact_radius) >= n && rows(ion.contact_radius_sq) >= n;
}

void runPhases(emlrtCTX context, const KernelParams& params, const PreparedIon& ion,
               DomainRecord& domain, PhaseResults& results, double* out7, RotationTally* tally) {
  PhaseLoop loops[3];
  const int32_t phaseCount = planPhases(params, ion, domain, results, loops);
  // The atoms in this orientation, indexed once for every trajectory of the rotation.
  AtomIndex index;
  if (useAtomIndex(params, ion)) {
    index.build(ion.atom_xyz, ion.contact_radius.data(), ion.contact_radius_sq.data(), ion.atom_ones.data(),
                rows(ion.atom_ones));
    for (int32_t p = 0; p < phaseCount; ++p) loops[p].shared.atom_index = &index;
  }
  // One parallel loop for all the phases: a thread done with one phase goes on to the next
  // while the others finish theirs, so the threads wait for each other once per rotation.
  runTrajectoryPhases(context, loops, phaseCount, out7, tally);
}

}  // namespace qt
