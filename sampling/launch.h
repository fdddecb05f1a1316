// Launch of one trajectory (the body of a phase loop) and the samplers of its start.
// Internal to the sampling stage; exposed for its tests.
#pragma once

#include <atomic>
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

// Trajectories one thread advances side by side, their steps interleaved so that their
// independent chains of operations overlap in the core. 1 runs them one after the other (the
// reference); 0 lets the range choose by the integrator path: eight one-charge trajectories in
// vector lanes (two sets of four; 4 to 7 take one set), four of the matrix form with the AVX2
// kernel, two otherwise (up to four). Each trajectory's operations and draws are those it has
// alone.
inline constexpr int kMaxSideBySide = 8;
// The default: QUINTAREL_SIDE_BY_SIDE (0 to kMaxSideBySide) when set, read once; else 0.
int defaultSideBySide();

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
  int side_by_side = defaultSideBySide();  // trajectories side by side (1: one at a time, 0: by path)
};

// Private data of one thread of a phase loop.
struct PhaseThreadWork {
  Matrix work_row;
  TrajectoryScratch scratch{};
  double launched_count = 0.0;
  // The streams of the thread's trajectories. Those of its next trajectories (first_seeded,
  // first_seeded + 1, ...) are seeded together into entries no trajectory in flight draws
  // from (at most kMaxSideBySide are in flight, so enough are free), and each trajectory
  // draws from its entry where it was seeded: copying 2.8 KB into the trajectory's slot, and
  // the first refill reading the copy just made, cost more than the seeding.
  static constexpr int kStreamPool = kRngLanes + kMaxSideBySide;
  RngStream streams[kStreamPool];
  static_assert(kStreamPool <= 256 && kRngLanes <= 32, "entries in a byte, a batch in a word of bits");
  uint8_t seeded_entry[kRngLanes] = {};  // the entry of trajectory first_seeded + k
  uint32_t seeded_taken = 0;             // bit k: trajectory first_seeded + k has its stream
  int32_t first_seeded = -1;
  int32_t seeded_count = 0;
  // The end of the thread's current run of trajectories (its chunk, when other threads claim
  // chunks too): a batch is not seeded past it, so that a thread does not seed streams another
  // thread runs.
  int32_t seed_end = 0;
  // The work rows of the trajectories side by side (kept from range to range, so only the
  // first trajectories of a thread allocate).
  Matrix slot_row[kMaxSideBySide];
  // Whether work_row and slot_row[k] hold a fresh copy of the sentinel row, as the integrators
  // leave them when the sentinel rows allow: then the next trajectory takes the row without
  // copying it. What the rows were checked for (the loop's sentinel row, the integrators' copy
  // and the integrator), and whether the two rows differ, so that the integrators read their
  // rows whole.
  struct RowsChecked {
    const Matrix* sentinel_row = nullptr;
    const Matrix* sentinel_row_copy = nullptr;
    const void* integrate = nullptr;
    bool differ = false;
    bool kept = false;
  } rows_checked;
  bool work_row_fresh = false;
  bool slot_row_fresh[kMaxSideBySide] = {};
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
// share_* are the faces' unrounded shares of N_total (by flux), n_traj_* the trajectories
// launched (x rounded up, y and z to nearest); box_norm is formed from share_x.
struct FaceCounts {
  double face_weight_sum;
  double share_x;
  double share_y;
  double share_z;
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
// Speed factor of density proportional to x^4 exp(-x^2) on (0, 5], by rejection. Where the
// CPU has AVX2 (sphereStartInBatches), candidates are decided four at a time from the words
// ahead in the stream; elsewhere, and in the one below, one at a time. The same draws and factor.
double sampleSpeedFactor(emlrtCTX context, RngStream& stream);
double sampleSpeedFactorOneByOne(emlrtCTX context, RngStream& stream);
// The same sampler asking the library's exp and power for every candidate (the reference).
double sampleSpeedFactorPlain(emlrtCTX context, RngStream& stream);
// Whether the speed candidate of draws u, v passes, as sampleSpeedFactorOneByOne decides it (plain:
// as the reference does).
bool speedCandidateAccepted(double u, double v, bool plain);
// Real cube root with one Newton refinement.
double realCubeRoot(double x);
// Start on the sphere of radius r_sphere about the centroid; the first half of the phase's
// trajectories (N_total / 2 >= i + 1) enters through one hemisphere, the rest mirrored in x.
void sampleSphereStart(emlrtCTX context, RngStream& stream, const DomainRecord& domain,
                       double N_total, int32_t i, TrajectoryStart& start, double& launched_count);
// Where the CPU has AVX2 (sphereStartInBatches), candidates are decided four at a time from the
// words ahead in the stream; elsewhere, and in the one below, one at a time. The same draws
// and start.
bool sphereStartInBatches();
void sampleSphereStartOneByOne(emlrtCTX context, RngStream& stream, const DomainRecord& domain,
                               double N_total, int32_t i, TrajectoryStart& start, double& launched_count);
// The same sampler deciding every candidate from the library's sines and cosines and
// drawing its speed factor with sampleSpeedFactorPlain (the reference of the one above).
void sampleSphereStartPlain(emlrtCTX context, RngStream& stream, const DomainRecord& domain,
                            double N_total, int32_t i, TrajectoryStart& start, double& launched_count);
// The two decisions on a sphere-start candidate with the angles of draws u[0..3]: whether it
// points inward (and so draws u5), and whether an inward one passes against u5; as the
// reference takes them from the library's values (Library), as sampleSphereStartOneByOne takes
// them (Rough), or with the rough values of CPUs without AVX2 (RoughPortable).
enum class CandidatePath { Library, Rough, RoughPortable };
bool sphereCandidateInward(const double u[4], CandidatePath path);
bool sphereCandidatePasses(const double u[4], double u5, CandidatePath path);
// The decisions of the four-at-a-time samplers on four candidates at once, candidate j of
// draws u[j] (and u5[j], v[j]): whether it points inward and passes against u5; whether the
// speed candidate is accepted. Where the samplers take one at a time, as they decide.
void sphereCandidatesInBatch(const double u[4][4], const double u5[4], bool inward[4], bool passes[4]);
void speedCandidatesInBatch(const double u[4], const double v[4], bool accepted[4]);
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
// Trajectories first .. end - 1 of the phase on the calling thread: one at a time in index
// order (side_by_side 1, or an integrator the driver does not know), else side by side.
// The same result rows and counts either way.
void launchTrajectoryRange(emlrtCTX context, const PhaseLoop& loop, int32_t first, int32_t end,
                           PhaseThreadWork& work);
// Trajectories per unit of work of a phase loop while many are left: a whole number of seeding
// batches (a batch is seeded no further than the end of the chunk it starts in).
inline constexpr int32_t kTrajectoryChunk = kRngLanes;
static_assert(kTrajectoryChunk % kRngLanes == 0);
// The trajectories of a phase handed out in chunks of consecutive indices, each chunk to the
// thread that asks first (one record shared by the threads of a phase loop): kTrajectoryChunk
// while many are left, then smaller, down to one, so that the threads run out of work at
// nearly the same time (a thread holding a whole chunk at the end would leave the others
// idle while it runs it).
struct TrajectoryChunks {
  // `threads`: the threads that claim (sizes the chunks near the end).
  explicit TrajectoryChunks(int32_t count_, int threads_ = 1) : count(count_), threads(threads_ > 0 ? threads_ : 1) {}
  // The next unclaimed chunk [first, end); false when none is left.
  bool claim(int32_t& first, int32_t& end);
  // The size of the chunk claimed when `left` trajectories are unclaimed (left > 0).
  int32_t chunkSize(int32_t left) const;
  const int32_t count;
  const int threads;
  std::atomic<int32_t> next{0};  // the first unclaimed trajectory
};
// Threads a parallel loop over `trajectories` can use, of `threads`: a chunk is never less
// than one trajectory, so no more threads than trajectories get work; one more would only be
// started and waited for (a call of one trajectory on 15 threads took several times as long
// as on one).
int loopThreads(int64_t trajectories, int threads);
// Every trajectory of the phase the calling thread claims from `chunks` (the body of a phase
// loop's thread): side by side as the phase asks, a slot whose trajectory ends taking the
// next index of the thread's chunk or of a chunk it claims then, so that the slots stay full
// across chunks while the chunks balance the threads. The same result rows and counts as
// one at a time, however the chunks fall to the threads.
void launchTrajectoryChunks(emlrtCTX context, const PhaseLoop& loop, TrajectoryChunks& chunks,
                            PhaseThreadWork& work);
// One parallel loop over the trajectories of the phases, phase after phase, in chunks handed
// to whichever thread is free (a thread that finds no chunk of a phase left goes on to the
// next phase while others finish theirs); each thread that finished without a host error adds
// its launched count to *out7 and its counts to *tally (when given). A phase's results
// depend only on its own loop record, so they are those of the phases run one by one.
inline constexpr int32_t kMaxPhases = 3;
void runTrajectoryPhases(emlrtCTX context, const PhaseLoop* loops, int32_t phaseCount, double* out7,
                         RotationTally* tally = nullptr);
// One phase alone.
void runTrajectoryPhase(emlrtCTX context, const PhaseLoop& loop, double* out7, RotationTally* tally = nullptr);

}  // namespace qt
