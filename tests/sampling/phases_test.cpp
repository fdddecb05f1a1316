// Phase scheduling: face counts, seeds across phases, the parallel loop, out7, failures.
// The integrator is replaced by a recorder, so that every row of a result matrix tells
// which start the trajectory was given.
#include <gtest/gtest.h>

#include <omp.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "arrays/emx.h"
#include "boundary/module.h"
#include "host/host.h"
#include "lock_check.h"
#include "numeric/numeric.h"
#include "numeric/rng.h"
#include "sampling/launch.h"

namespace {

using qt::DomainRecord;
using qt::PhaseKind;
using qt::PhaseLoop;
using qt::TrajectoryStart;

constexpr int kAtoms = 4;

// Records the start in the result row: speed factor, x direction, and the next draw of
// the stream (which must continue the sampling's). Poisons the row when the work row is
// not a fresh sentinel copy, then scribbles on it.
void recordingIntegrator(emlrtCTX, const qt::TrajectoryShared&, qt::TrajectoryScratch&,
                         double result_row[3], qt::Matrix& work_row, double speed_factor,
                         const double start_pos[3], const double start_dir[3], qt::RngStream& stream) {
  bool fresh = result_row[0] == 0.0 && result_row[1] == 0.0 && result_row[2] == 0.0 &&
               qt::rows(work_row) == 1 && qt::cols(work_row) == kAtoms + 1;
  for (int k = 0; fresh && k < kAtoms + 1; ++k) fresh = work_row.data()[k] == 1000.0;
  for (int k = 0; k < qt::numel(work_row); ++k) work_row.data()[k] = -1.0;
  result_row[0] = fresh ? speed_factor : NAN;
  result_row[1] = start_dir[0] + 0.0 * start_pos[0];
  result_row[2] = qt::rng_uniform(stream);
}

// Thread 1 of the loop fails on its first trajectory, once thread 0 is in its own first one;
// thread 0 goes on once thread 1 has failed. So both take part whatever the schedule.
std::atomic<bool> g_threadZeroStarted{false};
std::atomic<bool> g_threadOneFailed{false};

void failingOnThreadOne(emlrtCTX context, const qt::TrajectoryShared& shared,
                        qt::TrajectoryScratch& scratch, double result_row[3],
                        qt::Matrix& work_row, double speed_factor, const double start_pos[3],
                        const double start_dir[3], qt::RngStream& stream) {
  if (omp_get_thread_num() == 1) {
    while (!g_threadZeroStarted.load()) std::this_thread::yield();
    g_threadOneFailed = true;
    qt::host::raiseError("Quintarel:testFailure", "thread one fails");
  }
  g_threadZeroStarted = true;
  while (!g_threadOneFailed.load()) std::this_thread::yield();
  recordingIntegrator(context, shared, scratch, result_row, work_row, speed_factor, start_pos, start_dir, stream);
}

// Thread 0 asks to stop during its first trajectory, once every other thread has reached
// the integrator of its own first one and waits there for the request: so every thread
// stores exactly one row and meets the request at its next poll.
std::atomic<int> g_waiting{0};

void interruptingIntegrator(emlrtCTX context, const qt::TrajectoryShared& shared,
                            qt::TrajectoryScratch& scratch, double result_row[3],
                            qt::Matrix& work_row, double speed_factor, const double start_pos[3],
                            const double start_dir[3], qt::RngStream& stream) {
  if (omp_get_thread_num() == 0) {
    while (g_waiting.load() < omp_get_num_threads() - 1) std::this_thread::yield();
    Quintarel_requestInterrupt();
  } else {
    g_waiting.fetch_add(1);
    while (*qt::host::breakFlagAddress == 0) std::this_thread::yield();
  }
  recordingIntegrator(context, shared, scratch, result_row, work_row, speed_factor, start_pos, start_dir, stream);
}

// Records the largest team a trajectory ran in, then records the start as above.
std::atomic<int> g_largestTeam{0};

void teamRecordingIntegrator(emlrtCTX context, const qt::TrajectoryShared& shared,
                             qt::TrajectoryScratch& scratch, double result_row[3],
                             qt::Matrix& work_row, double speed_factor, const double start_pos[3],
                             const double start_dir[3], qt::RngStream& stream) {
  const int team = omp_get_num_threads();
  int seen = g_largestTeam.load();
  while (team > seen && !g_largestTeam.compare_exchange_weak(seen, team)) {
  }
  recordingIntegrator(context, shared, scratch, result_row, work_row, speed_factor, start_pos, start_dir, stream);
}

// What row i of a phase must hold: the sampler run for the trajectory's seed on this thread.
void expectedRow(PhaseKind kind, const DomainRecord& domain, double N_total, double seed, int32_t i,
                 double row[3]) {
  emlrtCTX context = qt::host::createContext(0);
  qt::RngStream stream;
  qt::rng_seed(stream, seed);
  TrajectoryStart s;
  double launched = 0.0;
  switch (kind) {
    case PhaseKind::SpherePhase: qt::sampleSphereStart(context, stream, domain, N_total, i, s, launched); break;
    case PhaseKind::FaceXPhase: qt::sampleFaceXStart(context, stream, domain, s, launched); break;
    case PhaseKind::FaceYPhase: qt::sampleFaceYStart(context, stream, domain, s, launched); break;
    case PhaseKind::FaceZPhase: qt::sampleFaceZStart(context, stream, domain, s, launched); break;
  }
  row[0] = s.speed_factor;
  row[1] = s.start_dir[0];
  row[2] = qt::rng_uniform(stream);
  qt::host::destroyContext(context);
}

void expectRowsFromSeeds(const PhaseLoop& loop, double N_total, double firstSeed) {
  for (int32_t i = 0; i < loop.count; ++i) {
    double row[3];
    expectedRow(loop.kind, *loop.domain, N_total, firstSeed + i, i, row);
    for (int c = 0; c < 3; ++c) {
      ASSERT_EQ(qt::at(loop.result, i, c), row[c]) << "phase " << static_cast<int>(loop.kind) << " row " << i;
    }
  }
}

class Phases : public ::testing::Test {
 protected:
  void SetUp() override {
    qt::module::initLocks();
    context_ = qt::host::createContext(0);
    qt::host::enterScope(context_);
    savedThreads_ = omp_get_max_threads();
    qt::fill2(ion_.sentinel_row, 1, kAtoms + 1, 1000.0);
    // What the per-thread scratch is sized from.
    qt::resize1(ion_.atom_ones, kAtoms);
    qt::fill2(ion_.charge_pos_m, 1, 3, 0.0);
    params_.rho_g = 1.145021;
    params_.m_gas = 4.65173e-26;
    params_.Number_atoms = kAtoms;
    domain_.seed_base = 123456.0;
  }
  void TearDown() override {
    omp_set_num_threads(savedThreads_);
    qt::host::leaveScope(context_);
    qt::host::destroyContext(context_);
  }

  void makeBox(double lx, double ly, double lz) {
    const double len[3] = {lx, ly, lz};
    for (int k = 0; k < 3; ++k) {
      domain_.dom_lo[k] = -0.5 * len[k] + k;
      domain_.dom_hi[k] = 0.5 * len[k] + k;
      domain_.dom_len[k] = len[k];
    }
    domain_.face_area[0] = ly * lz;
    domain_.face_area[1] = lx * lz;
    domain_.face_area[2] = lx * ly;
    domain_.sphere_mode = false;
  }

  void makeSphere(double nTotal) {
    domain_.sphere_mode = true;
    domain_.centroid[0] = 0.5;
    domain_.r_sphere = 25.0;
    qt::fill2(domain_.traj_result, qt::truncToCount(nTotal), 3, 0.0);
  }

  // The plan of runPhases, with the recording integrator in place of the real ones.
  int32_t plan(PhaseLoop loops[3], qt::IntegratorFn integrate = recordingIntegrator) {
    const int32_t n = qt::planPhases(params_, ion_, domain_, results_, loops);
    for (int32_t p = 0; p < n; ++p) loops[p].integrate = integrate;
    return n;
  }

  double runAll(PhaseLoop loops[3], int32_t n) {
    double out7 = 0.0;
    for (int32_t p = 0; p < n; ++p) qt::runTrajectoryPhase(context_, loops[p], &out7);
    return out7;
  }

  emlrtCTX context_ = nullptr;
  int savedThreads_ = 1;
  qt::KernelParams params_{};
  qt::PreparedIon ion_;
  DomainRecord domain_;
  qt::PhaseResults results_;
};

TEST(FaceCounts, WorkedExamples) {
  struct Case {
    double lx, ly, lz, n_total;
    double nx, ny, nz;
  };
  const Case cases[] = {
      {10, 10, 10, 1000, 440, 280, 280},
      {20, 10, 10, 1000, 282, 359, 359},
      {10, 10, 10, 1, 1, 0, 0},
      {10, 10, 10, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const double area[3] = {c.ly * c.lz, c.lx * c.lz, c.lx * c.ly};
    const qt::FaceCounts f = qt::faceCounts(area, c.n_total, 2.0, 3.0);
    EXPECT_EQ(f.n_traj_x, c.nx) << c.lx << " " << c.n_total;
    EXPECT_EQ(f.n_traj_y, c.ny) << c.lx << " " << c.n_total;
    EXPECT_EQ(f.n_traj_z, c.nz) << c.lx << " " << c.n_total;
    // The launched counts are the rounded shares; the shares divide N_total among the faces,
    // and the normaliser takes the unrounded x share.
    EXPECT_NEAR(f.share_x + f.share_y + f.share_z, c.n_total, 1e-12 * c.n_total);
    EXPECT_EQ(f.n_traj_x, std::ceil(f.share_x));
    EXPECT_EQ(f.box_norm, ((((f.share_x / 2.0) * 3.0) / area[0]) / 1e-20));
  }
  const double cube[3] = {100, 100, 100};
  EXPECT_EQ(qt::faceCounts(cube, 1000, 1, 1).face_weight_sum, 227.32395447351627);
}

// The chunks of a phase, claimed one after another: every trajectory once, in order; whole
// chunks while every thread has more than two left, then smaller, down to single trajectories.
TEST(TrajectoryChunks, ClaimsCoverEveryTrajectoryOnceAndShrinkTowardsTheEnd) {
  struct Case {
    int32_t count;
    int threads;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {7, 4}, {203, 3}, {400, 15}, {5000, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " trajectories, " << c.threads << " threads");
    qt::TrajectoryChunks chunks(c.count, c.threads);
    std::vector<int32_t> sizes;
    int32_t first = 0, end = 0, covered = 0;
    while (chunks.claim(first, end)) {
      ASSERT_EQ(first, covered);
      ASSERT_GT(end, first);
      sizes.push_back(end - first);
      covered = end;
    }
    EXPECT_EQ(covered, c.count);
    EXPECT_FALSE(chunks.claim(first, end));
    if (sizes.empty()) continue;
    for (std::size_t k = 1; k < sizes.size(); ++k) EXPECT_LE(sizes[k], sizes[k - 1]) << "chunk " << k;
    EXPECT_LE(sizes.front(), qt::kTrajectoryChunk);
    if (c.count >= 2 * c.threads * qt::kTrajectoryChunk) {
      EXPECT_EQ(sizes.front(), qt::kTrajectoryChunk);
    }
    EXPECT_EQ(sizes.back(), 1);
  }
}

TEST_F(Phases, CubeSplitsAThousandTrajectoriesWithConsecutiveSeeds) {
  makeBox(10, 10, 10);
  params_.N_total = 1000;
  PhaseLoop loops[3];
  ASSERT_EQ(plan(loops), 3);
  EXPECT_EQ(loops[0].kind, PhaseKind::FaceXPhase);
  EXPECT_EQ(loops[1].kind, PhaseKind::FaceYPhase);
  EXPECT_EQ(loops[2].kind, PhaseKind::FaceZPhase);
  EXPECT_EQ(loops[0].count, 440);
  EXPECT_EQ(loops[1].count, 280);
  EXPECT_EQ(loops[2].count, 280);
  EXPECT_EQ(qt::rows(results_.face_result_y), 280);
  EXPECT_EQ(qt::cols(results_.face_result_y), 3);
  // 1000 split by flux 100 : 200/pi : 200/pi, unrounded.
  EXPECT_NEAR(results_.face_share[0], 100000.0 / (100.0 + 400.0 / 3.141592653589793), 1e-9);
  EXPECT_NEAR(results_.face_share[1], (200000.0 / 3.141592653589793) / (100.0 + 400.0 / 3.141592653589793), 1e-9);
  EXPECT_EQ(results_.face_share[2], results_.face_share[1]);
  EXPECT_EQ(results_.box_norm, ((((results_.face_share[0] / params_.rho_g) * params_.m_gas) / 100.0) / 1e-20));

  omp_set_num_threads(4);
  EXPECT_EQ(runAll(loops, 3), 1000.0);
  // Phase 3 starts at seed_base + 441, phase 4 at seed_base + 721.
  expectRowsFromSeeds(loops[0], params_.N_total, domain_.seed_base + 1);
  expectRowsFromSeeds(loops[1], params_.N_total, domain_.seed_base + 441);
  expectRowsFromSeeds(loops[2], params_.N_total, domain_.seed_base + 721);
}

TEST_F(Phases, ElongatedBoxAndSingleTrajectoryCounts) {
  makeBox(20, 10, 10);
  params_.N_total = 1000;
  PhaseLoop loops[3];
  plan(loops);
  EXPECT_EQ(loops[1].phase_seed_base, domain_.seed_base + 282);
  EXPECT_EQ(loops[2].phase_seed_base, domain_.seed_base + 282 + 359);
  EXPECT_EQ(runAll(loops, 3), 282.0 + 359.0 + 359.0);

  makeBox(10, 10, 10);
  params_.N_total = 1;
  plan(loops);
  EXPECT_EQ(qt::rows(results_.face_result_x), 1);
  EXPECT_EQ(qt::rows(results_.face_result_y), 0);
  EXPECT_EQ(qt::rows(results_.face_result_z), 0);
  EXPECT_EQ(runAll(loops, 3), 1.0);
  expectRowsFromSeeds(loops[0], params_.N_total, domain_.seed_base + 1);
}

TEST_F(Phases, SphereModeRunsOnePhaseOverNTotal) {
  params_.N_total = 7;
  makeSphere(7);
  PhaseLoop loops[3];
  ASSERT_EQ(plan(loops), 1);
  EXPECT_EQ(loops[0].kind, PhaseKind::SpherePhase);
  EXPECT_EQ(loops[0].result, &domain_.traj_result);
  omp_set_num_threads(3);
  EXPECT_EQ(runAll(loops, 1), 7.0);
  expectRowsFromSeeds(loops[0], 7.0, domain_.seed_base + 1);
}

// A chunk is at least one trajectory: no more threads than trajectories, at least one.
TEST(LoopThreads, NoMoreThreadsThanTrajectories) {
  struct Case {
    int64_t trajectories;
    int threads;
    int expected;
  };
  const Case cases[] = {{1, 15, 1},   {0, 15, 1},  {2, 15, 2},    {14, 15, 14},     {15, 15, 15},
                        {500, 15, 15}, {500, 1, 1}, {3, 0, 1},     {int64_t{1} << 40, 8, 8}};
  for (const Case& c : cases) {
    EXPECT_EQ(qt::loopThreads(c.trajectories, c.threads), c.expected) << c.trajectories << " on " << c.threads;
  }
}

// A loop with fewer trajectories than threads opens a team of one thread per trajectory (one
// trajectory: none but the caller) and gives the rows of a run on one thread; with more, the
// whole team.
TEST_F(Phases, ALoopOpensNoMoreThreadsThanItHasTrajectories) {
  struct Case {
    double n_total;
    int team;
  };
  const Case cases[] = {{1, 1}, {3, 3}, {7, 7}, {40, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n_total << " trajectories");
    params_.N_total = c.n_total;
    makeSphere(c.n_total);
    PhaseLoop loops[3];
    ASSERT_EQ(plan(loops, teamRecordingIntegrator), 1);
    omp_set_num_threads(1);
    ASSERT_EQ(runAll(loops, 1), c.n_total);
    const std::vector<double> serial(loops[0].result->data(), loops[0].result->data() + 3 * loops[0].count);

    makeSphere(c.n_total);
    plan(loops, teamRecordingIntegrator);
    omp_set_num_threads(8);
    g_largestTeam = 0;
    ASSERT_EQ(runAll(loops, 1), c.n_total);
    EXPECT_EQ(g_largestTeam.load(), c.team);
    EXPECT_EQ(std::memcmp(loops[0].result->data(), serial.data(), serial.size() * sizeof(double)), 0);
  }
}

TEST_F(Phases, Out7AccumulatesOverPhasesAndRotations) {
  makeBox(14, 9, 6);
  params_.N_total = 333;
  PhaseLoop loops[3];
  plan(loops);
  double out7 = 5.0;
  for (int p = 0; p < 3; ++p) qt::runTrajectoryPhase(context_, loops[p], &out7);
  EXPECT_EQ(out7, 5.0 + loops[0].count + loops[1].count + loops[2].count);
}

TEST_F(Phases, ResultsDoNotDependOnTheThreadCount) {
  makeBox(18, 11, 7);
  params_.N_total = 500;
  PhaseLoop loops[3];
  std::vector<double> reference;
  for (int threads : {1, 2, 7, 15, 1}) {
    omp_set_num_threads(threads);
    plan(loops);
    ASSERT_EQ(runAll(loops, 3), static_cast<double>(loops[0].count + loops[1].count + loops[2].count));
    std::vector<double> all;
    for (const PhaseLoop& loop : loops) all.insert(all.end(), loop.result->data(), loop.result->data() + 3 * loop.count);
    if (reference.empty()) {
      reference = all;
    } else {
      ASSERT_EQ(all.size(), reference.size());
      EXPECT_EQ(std::memcmp(all.data(), reference.data(), all.size() * sizeof(double)), 0) << threads << " threads";
    }
  }
}

// The phases of a rotation in one loop (a thread goes on to the next phase while others finish
// theirs) give every row, out7 and tally of the phases run one by one on one thread.
TEST_F(Phases, OneLoopOverThePhasesGivesThePhasesOneByOne) {
  struct Case {
    double lx, ly, lz, n_total;
  };
  // A cube; y faces with more trajectories than x (a thread's last streams of x have indices
  // that y runs too); and phases shorter than one seeding batch.
  const Case cases[] = {{10, 10, 10, 1000}, {20, 5, 20, 500}, {10, 10, 10, 10}};
  for (const Case& c : cases) {
    makeBox(c.lx, c.ly, c.lz);
    params_.N_total = c.n_total;
    PhaseLoop loops[3];
    omp_set_num_threads(1);
    plan(loops);
    const double out7One = runAll(loops, 3);
    std::vector<double> reference;
    for (const PhaseLoop& loop : loops) reference.insert(reference.end(), loop.result->data(), loop.result->data() + 3 * loop.count);
    for (int threads : {1, 2, 7, 15}) {
      SCOPED_TRACE(testing::Message() << c.lx << " x " << c.ly << " x " << c.lz << ", " << c.n_total << ", " << threads << " threads");
      omp_set_num_threads(threads);
      plan(loops);
      double out7 = 1.0;
      qt::RotationTally tally;
      qt::runTrajectoryPhases(context_, loops, 3, &out7, &tally);
      EXPECT_EQ(out7, 1.0 + out7One);
      EXPECT_EQ(tally.launched, out7One);
      std::vector<double> all;
      for (const PhaseLoop& loop : loops) all.insert(all.end(), loop.result->data(), loop.result->data() + 3 * loop.count);
      ASSERT_EQ(all.size(), reference.size());
      EXPECT_EQ(std::memcmp(all.data(), reference.data(), all.size() * sizeof(double)), 0);
    }
  }
}

// A thread that fails stops the loop of all the phases: the error is reported after it, and
// out7 counts exactly the rows the other thread stored, in whichever phases.
TEST_F(Phases, AFailureInOnePhaseStopsTheLoopOfAllPhases) {
  makeBox(10, 10, 10);
  params_.N_total = 300;
  PhaseLoop loops[3];
  plan(loops, failingOnThreadOne);
  omp_set_num_threads(2);
  g_threadZeroStarted = false;
  g_threadOneFailed = false;
  double out7 = 0.0;
  std::string id;
  try {
    qt::runTrajectoryPhases(context_, loops, 3, &out7);
  } catch (const qt::host::HostError& e) {
    id = e.id;
  }
  EXPECT_EQ(id, "Quintarel:testFailure");
  int stored = 0;
  for (const PhaseLoop& loop : loops) {
    for (int32_t i = 0; i < loop.count; ++i) stored += qt::at(loop.result, i, 0) != 0.0;
  }
  EXPECT_EQ(out7, static_cast<double>(stored));
  EXPECT_LT(stored, loops[0].count + loops[1].count + loops[2].count);
}

// Inside an enclosing parallel region a phase runs on the calling thread alone and gives
// the same rows.
TEST_F(Phases, APhaseInsideAParallelRegionRunsOnItsThread) {
  makeBox(12, 10, 8);
  params_.N_total = 200;
  PhaseLoop loops[3];
  plan(loops);
  omp_set_num_threads(3);
  ASSERT_EQ(runAll(loops, 3), 200.0);
  std::vector<double> serial(loops[1].result->data(), loops[1].result->data() + 3 * loops[1].count);

  qt::Matrix copies[2];
  double counts[2] = {0.0, 0.0};
  for (qt::Matrix& c : copies) qt::fill2(c, loops[1].count, 3, 0.0);
  emlrtCTX contexts[2] = {qt::host::createContext(0), qt::host::createContext(1)};
  bool failed = false;
#pragma omp parallel num_threads(2)
  {
    const int t = omp_get_thread_num();
    PhaseLoop mine = loops[1];
    mine.result = &copies[t];
    try {
      qt::runTrajectoryPhase(contexts[t], mine, &counts[t]);
    } catch (const qt::host::HostError&) {
#pragma omp atomic write
      failed = true;
    }
  }
  EXPECT_FALSE(failed);
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(counts[t], static_cast<double>(loops[1].count));
    EXPECT_EQ(std::memcmp(copies[t].data(), serial.data(), serial.size() * sizeof(double)), 0) << "thread " << t;
    qt::host::destroyContext(contexts[t]);
  }
}

TEST_F(Phases, AFailedThreadSkipsItsWorkAndItsCount) {
  makeBox(10, 10, 10);
  params_.N_total = 1000;
  PhaseLoop loops[3];
  plan(loops, failingOnThreadOne);
  PhaseLoop loop = loops[1];
  loop.count = 5 * qt::kTrajectoryChunk;
  omp_set_num_threads(2);
  g_threadZeroStarted = false;
  g_threadOneFailed = false;

  double out7 = 0.0;
  bool failed = false;
  try {
    qt::runTrajectoryPhase(context_, loop, &out7);
  } catch (const qt::host::HostError& e) {
    failed = e.id == "Quintarel:testFailure";
  }
  EXPECT_TRUE(failed);
  // out7 counts thread 0's trajectories, every one of them stored; thread 1 stored none of
  // its first chunk, nor of any chunk it took after failing.
  int stored = 0;
  for (int32_t i = 0; i < loop.count; ++i) stored += qt::at(loop.result, i, 0) != 0.0;
  EXPECT_EQ(out7, static_cast<double>(stored));
  EXPECT_GE(stored, qt::kTrajectoryChunk);
  EXPECT_LE(stored, loop.count - qt::kTrajectoryChunk);
}

TEST_F(Phases, InterruptStopsEveryThread) {
  makeBox(10, 10, 10);
  params_.N_total = 1000;
  PhaseLoop loops[3];
  plan(loops, interruptingIntegrator);
  const PhaseLoop& loop = loops[0];
  omp_set_num_threads(4);
  g_waiting = 0;

  double out7 = 0.0;
  std::string id;
  try {
    qt::runTrajectoryPhase(context_, loop, &out7);
  } catch (const qt::host::HostError& e) {
    id = e.id;
  }
  qt::host::clearInterrupt();
  EXPECT_EQ(id, qt::host::kInterruptedId);
  EXPECT_EQ(out7, 0.0);
  // Each thread stored the first trajectory of its first chunk (the first four chunks) and
  // ran no other.
  int stored = 0;
  for (int32_t i = 0; i < loop.count; ++i) stored += qt::at(loop.result, i, 0) != 0.0;
  EXPECT_EQ(stored, 4);
  for (int32_t c = 0; c < 4; ++c) EXPECT_NE(qt::at(loop.result, c * qt::kTrajectoryChunk, 0), 0.0) << "chunk " << c;

  // The count lock is free for another thread.
  EXPECT_TRUE(qt_test::countLockIsFree());

  // The next loop runs normally.
  plan(loops);
  EXPECT_EQ(runAll(loops, 3), 1000.0);
}

TEST_F(Phases, NothingIsAllocatedPerTrajectory) {
  makeBox(10, 10, 10);
  omp_set_num_threads(3);
  PhaseLoop loops[3];
  long long perPhase[2];
  const double totals[2] = {6.0, 3000.0};
  for (int k = 0; k < 2; ++k) {
    params_.N_total = totals[k];
    plan(loops);
    ASSERT_GE(loops[0].count, 3);
    const long long before = qt::host::allocationCount();
    double out7 = 0.0;
    qt::runTrajectoryPhase(context_, loops[0], &out7);
    perPhase[k] = qt::host::allocationCount() - before;
  }
  EXPECT_EQ(perPhase[0], perPhase[1]);
}

TEST_F(Phases, SharedInputsAndIntegratorChoice) {
  makeBox(10, 10, 10);
  params_.N_total = 10;
  params_.Force_const = 1.72594e-32;
  params_.multiplier = 20;
  domain_.n_charged = 4;
  domain_.many_charges = 1;
  domain_.has_strong_charge = 1;
  domain_.dt_base = 5e-16;
  domain_.r_single_m = 0.0;
  PhaseLoop loops[3];
  qt::planPhases(params_, ion_, domain_, results_, loops);
  EXPECT_EQ(loops[0].integrate, &qt::integrateTrajectoryMatrix);
  EXPECT_EQ(loops[0].shared.n_charged, 4);
  EXPECT_TRUE(loops[0].shared.has_strong_charge);
  EXPECT_EQ(loops[0].shared.dom_bounds_m, domain_.dom_bounds_m);
  EXPECT_EQ(loops[0].shared.dt_base, 5e-16);
  EXPECT_EQ(loops[0].shared.Force_const, params_.Force_const);
  EXPECT_EQ(loops[0].shared.flight_limit, 20.0);
  EXPECT_EQ(loops[0].sentinel_row, &ion_.sentinel_row);

  domain_.many_charges = 0;
  domain_.n_charged = 3;
  qt::planPhases(params_, ion_, domain_, results_, loops);
  EXPECT_EQ(loops[2].integrate, &qt::integrateTrajectoryLoop);
  EXPECT_EQ(loops[2].shared.n_charged, 3);
}

}  // namespace
