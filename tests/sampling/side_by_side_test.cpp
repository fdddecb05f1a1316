// Trajectories side by side on one thread against one at a time: the same result rows bit for
// bit, the same counts, on ions of each integrator path (four one-charge trajectories also in
// vector lanes, where the CPU has them), in sphere and box phases, with step-limited
// trajectories, and when an interrupt stops the range part-way.
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "../trajectory/fixture.h"
#include "host/host.h"
#include "sampling/launch.h"

namespace {

using qt::PhaseKind;
using qt::PhaseLoop;
using qt::traj::testing::Atom;
using qt::traj::testing::Charge;
using qt::traj::testing::Ion;

struct RangeRun {
  std::vector<double> rows;
  double launched = 0.0;
  double step_limited = 0.0;
  double touched = 0.0;
};

// Trajectories [first, end) of a phase of `count` over the fixture ion, `lanes` side by side.
struct Phase {
  Ion& ion;
  PhaseKind kind;
  bool matrix_form;
  int32_t count;
  qt::DomainRecord domain;
  qt::Matrix sentinel;

  Phase(Ion& ion_, PhaseKind kind_, bool matrix, int32_t count_) : ion(ion_), kind(kind_), matrix_form(matrix), count(count_) {
    const double half = ion.bounds[1] * 1e10;
    for (int k = 0; k < 3; ++k) {
      domain.dom_lo[k] = -half;
      domain.dom_hi[k] = half;
      domain.dom_len[k] = 2.0 * half;
    }
    domain.r_sphere = 0.95 * half;
    qt::fill2(sentinel, 1, qt::cols(ion.shared.sentinel_row_copy), 1000.0);
  }

  PhaseLoop loop(qt::Matrix& result, int lanes) const {
    PhaseLoop l;
    l.kind = kind;
    l.count = count;
    l.phase_seed_base = 4711.0;
    l.N_total = count;
    l.domain = &domain;
    l.sentinel_row = &sentinel;
    l.shared = ion.shared;
    l.integrate = matrix_form ? qt::integrateTrajectoryMatrix : qt::integrateTrajectoryLoop;
    l.result = &result;
    l.side_by_side = lanes;
    return l;
  }

  // The range split into pieces of `piece` (as a phase loop hands them out), NaN rows where
  // nothing was stored.
  RangeRun run(int lanes, int32_t piece) const {
    qt::Matrix result;
    qt::fill2(result, count, 3, std::nan(""));
    const PhaseLoop l = loop(result, lanes);
    qt::PhaseThreadWork work;
    qt::sizeTrajectoryScratch(l.shared, work.scratch);
    for (int32_t first = 0; first < count; first += piece) {
      qt::launchTrajectoryRange(ion.context, l, first, std::min(count, first + piece), work);
    }
    return {std::vector<double>(result.data(), result.data() + 3 * count), work.launched_count,
            work.scratch.step_limit_ends, work.scratch.touched};
  }
};

void expectSameRows(const std::vector<double>& a, const std::vector<double>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k) {
    ASSERT_EQ(std::memcmp(&a[k], &b[k], sizeof(double)), 0) << what << ": element " << k << " (column-major)";
  }
}

// A small cluster: a ring of atoms with charges on some of them.
std::vector<Atom> cluster() {
  std::vector<Atom> atoms;
  for (int i = 0; i < 9; ++i) {
    const double phi = 0.7 * i;
    atoms.push_back({2.2 * std::cos(phi), 2.2 * std::sin(phi), 0.9 * ((i % 3) - 1.0), 1.7});
  }
  return atoms;
}

TEST(SideBySide, SameRowsAndCountsAsOneAtATime) {
  const std::vector<Atom> atoms = cluster();
  struct Case {
    const char* what;
    std::vector<Charge> charges;
    bool matrix_form;
    PhaseKind kind;
    double deltatenhance;  // 1e7: steps at the smallest time step, flights end at the step limit
    double half_box;
    int32_t count;
    double capture = 0.0;  // > 0: the one-charge capture radius (A), so that every probe flies
  };
  const Case cases[] = {
      {"one charge, sphere", {{0.1, 0.2, 0.0, 1.0}}, false, PhaseKind::SpherePhase, 100.0, 14.0, 96},
      {"one strong charge, sphere", {{0.0, 0.0, 0.0, 2.0}}, false, PhaseKind::SpherePhase, 100.0, 14.0, 40},
      {"two charges, x faces", {{2.2, 0.0, -0.9, 1.0}, {-2.0, 0.9, 0.0, 1.0}}, false, PhaseKind::FaceXPhase, 100.0, 14.0, 40},
      {"three charges, y faces", {{2.2, 0.0, -0.9, 0.5}, {-2.0, 0.9, 0.0, 0.3}, {0.0, -1.0, 0.9, 0.2}}, false,
       PhaseKind::FaceYPhase, 100.0, 14.0, 40},
      {"five charges, matrix form, z faces",
       {{2.2, 0.0, -0.9, 0.4}, {-2.0, 0.9, 0.0, 0.3}, {0.0, -1.0, 0.9, -0.2}, {1.0, 1.0, 0.0, 1.6}, {-1.0, -1.0, 0.5, 0.1}},
       true, PhaseKind::FaceZPhase, 100.0, 14.0, 40},
      {"five charges, matrix form, sphere",
       {{2.2, 0.0, -0.9, 0.4}, {-2.0, 0.9, 0.0, 0.3}, {0.0, -1.0, 0.9, -0.2}, {1.0, 1.0, 0.0, 0.6}, {-1.0, -1.0, 0.5, 0.1}},
       true, PhaseKind::SpherePhase, 100.0, 14.0, 40},
      {"one charge, every probe flies, sphere", {{0.1, 0.2, 0.0, 1.0}}, false, PhaseKind::SpherePhase, 100.0, 14.0, 64, 40.0},
      {"one charge, every probe flies, y faces", {{0.1, 0.2, 0.0, 1.0}}, false, PhaseKind::FaceYPhase, 100.0, 14.0, 64, 40.0},
      {"one charge, step-limited", {{0.1, 0.2, 0.0, 1.0}}, false, PhaseKind::SpherePhase, 1e7, 40.0, 12, 80.0},
      {"two charges, step-limited", {{2.2, 0.0, -0.9, 1.0}, {-2.0, 0.9, 0.0, 1.0}}, false, PhaseKind::SpherePhase, 1e7,
       40.0, 12},
      {"five charges, matrix form, step-limited",
       {{2.2, 0.0, -0.9, 0.4}, {-2.0, 0.9, 0.0, 0.3}, {0.0, -1.0, 0.9, -0.2}, {1.0, 1.0, 0.0, 0.6}, {-1.0, -1.0, 0.5, 0.1}},
       true, PhaseKind::SpherePhase, 1e7, 40.0, 12},
  };
  for (const Case& c : cases) {
    Ion ion(atoms, c.charges, c.half_box);
    ion.shared.a = 0.6;  // mirror and cosine-law contacts both
    ion.shared.deltatenhance = c.deltatenhance;
    if (c.capture > 0.0) ion.shared.r_single_m = 1e-10 * c.capture;
    const Phase phase(ion, c.kind, c.matrix_form, c.count);
    const RangeRun ref = phase.run(1, c.count);
    {
      // The work row read and copied whole at every flight and trajectory (the reference of
      // the rows kept from the entries written).
      ion.shared.sparse_work_row = false;
      const RangeRun whole = phase.run(1, c.count);
      ion.shared.sparse_work_row = true;
      SCOPED_TRACE(testing::Message() << c.what << ", the whole work row");
      expectSameRows(whole.rows, ref.rows, c.what);
      EXPECT_EQ(whole.launched, ref.launched);
      EXPECT_EQ(whole.step_limited, ref.step_limited);
      EXPECT_EQ(whole.touched, ref.touched);
    }
    if (c.deltatenhance > 1e6) {
      EXPECT_GT(ref.step_limited, 0.0) << c.what;
    } else {
      EXPECT_GT(ref.touched, 0.0) << c.what;
    }
    for (int lanes : {0, 2, 3, 4, 8}) {
      for (int32_t piece : {8, 5, c.count}) {
        const RangeRun r = phase.run(lanes, piece);
        SCOPED_TRACE(testing::Message() << c.what << ", " << lanes << " side by side, pieces of " << piece);
        expectSameRows(r.rows, ref.rows, c.what);
        EXPECT_EQ(r.launched, ref.launched);
        EXPECT_EQ(r.step_limited, ref.step_limited);
        EXPECT_EQ(r.touched, ref.touched);
      }
    }
  }
}

// A phase whose sentinel row is not the copy the integrators restore their rows from (here
// every later flight's row reads as a tie): the rows of the whole work row, one at a time and
// side by side.
TEST(SideBySide, SentinelRowUnlikeTheIntegratorsCopyIsReadWhole) {
  Ion ion(cluster(), {{0.1, 0.2, 0.0, 1.0}}, 14.0);
  ion.shared.a = 0.6;
  qt::Matrix copy;
  qt::fill2(copy, 1, qt::cols(ion.shared.sentinel_row_copy), -5.0);
  ion.shared.sentinel_row_copy = &copy;
  ion.shared.flight_limit = 6.0;
  ion.shared.r_single_m = 40e-10;  // every probe flies, the first ones too
  const Phase phase(ion, PhaseKind::SpherePhase, false, 24);
  ion.shared.sparse_work_row = false;
  const RangeRun whole = phase.run(1, 24);
  ion.shared.sparse_work_row = true;
  for (int lanes : {1, 0, 2}) {
    const RangeRun r = phase.run(lanes, 24);
    SCOPED_TRACE(testing::Message() << lanes << " side by side");
    expectSameRows(r.rows, whole.rows, "sentinel row unlike the copy");
    EXPECT_EQ(r.touched, whole.touched);
  }
  EXPECT_GT(whole.touched, 0.0);
  // Each trajectory the first of its thread's work.
  qt::Matrix result;
  qt::fill2(result, 24, 3, std::nan(""));
  const PhaseLoop l = phase.loop(result, 1);
  for (int32_t i = 0; i < 24; ++i) {
    qt::PhaseThreadWork work;
    qt::sizeTrajectoryScratch(l.shared, work.scratch);
    qt::launchTrajectory(ion.context, l, i, work);
  }
  expectSameRows(std::vector<double>(result.data(), result.data() + 3 * 24), whole.rows, "first trajectories");
}

// Chunks claimed by several threads, each keeping its slots full across the chunks it
// claims: the rows of one thread one at a time, and the counts summed over the threads.
TEST(SideBySide, ChunksOnSeveralThreadsGiveTheRowsOfOneAtATime) {
  Ion ion(cluster(), {{0.1, 0.2, 0.0, 1.0}}, 14.0);
  ion.shared.a = 0.6;
  ion.shared.r_single_m = 40e-10;  // every probe flies
  const Phase phase(ion, PhaseKind::SpherePhase, false, 203);
  const RangeRun ref = phase.run(1, 203);
  for (int threads : {1, 3, 8}) {
    for (int lanes : {0, 1}) {
      qt::Matrix result;
      qt::fill2(result, 203, 3, std::nan(""));
      const PhaseLoop l = phase.loop(result, lanes);
      qt::TrajectoryChunks chunks(l.count, threads);
      double launched = 0.0, step_limited = 0.0, touched = 0.0;
#pragma omp parallel num_threads(threads) reduction(+ : launched, step_limited, touched)
      {
        emlrtCTX context = qt::host::createContext(omp_get_thread_num());
        {
          qt::PhaseThreadWork work;
          qt::sizeTrajectoryScratch(l.shared, work.scratch);
          qt::launchTrajectoryChunks(context, l, chunks, work);
          launched += work.launched_count;
          step_limited += work.scratch.step_limit_ends;
          touched += work.scratch.touched;
        }
        qt::host::destroyContext(context);
      }
      SCOPED_TRACE(testing::Message() << threads << " threads, " << lanes << " side by side");
      expectSameRows(std::vector<double>(result.data(), result.data() + 3 * 203), ref.rows, "chunks");
      EXPECT_EQ(launched, ref.launched);
      EXPECT_EQ(step_limited, ref.step_limited);
      EXPECT_EQ(touched, ref.touched);
    }
  }
}

// One thread's work asked for trajectories in any order (ranges crossing the batches seeded
// before, a trajectory asked for again, one at a time and side by side): the rows of each
// trajectory launched alone, its stream seeded by itself.
TEST(SideBySide, TrajectoriesInAnyOrderGiveTheRowsOfEachAlone) {
  Ion ion(cluster(), {{0.1, 0.2, 0.0, 1.0}}, 14.0);
  ion.shared.a = 0.6;
  ion.shared.r_single_m = 40e-10;  // every probe flies
  const Phase phase(ion, PhaseKind::SpherePhase, false, 203);
  const RangeRun alone = phase.run(1, 1);
  const int32_t ranges[][2] = {{0, 1}, {0, 1}, {70, 103}, {5, 40}, {3, 4}, {38, 75}, {0, 3}, {100, 203}, {4, 5}, {40, 41}, {0, 203}};
  for (int lanes : {1, 0, 8}) {
    qt::Matrix result;
    qt::fill2(result, 203, 3, std::nan(""));
    const PhaseLoop l = phase.loop(result, lanes);
    qt::PhaseThreadWork work;
    qt::sizeTrajectoryScratch(l.shared, work.scratch);
    for (size_t r = 0; r < std::size(ranges); ++r) {
      qt::launchTrajectoryRange(ion.context, l, ranges[r][0], ranges[r][1], work);
      for (int32_t i = ranges[r][0]; i < ranges[r][1]; ++i) {
        for (int c = 0; c < 3; ++c) {
          const double got = qt::at(result, i, c), want = alone.rows[static_cast<size_t>(c) * 203 + i];
          ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << lanes << " side by side, range " << r << ", trajectory " << i;
        }
      }
    }
  }
}

// An interrupt after a number of polls: the range stops with the interrupt error, and every
// row it stored is the row the trajectory has when nothing stops it.
int g_polls_left = 0;
bool stopAfterPolls() { return --g_polls_left < 0; }

TEST(SideBySide, InterruptStopsTheRangeWithFinishedRowsOnly) {
  Ion ion(cluster(), {{0.1, 0.2, 0.0, 1.0}}, 14.0);
  ion.shared.a = 0.6;
  const Phase phase(ion, PhaseKind::SpherePhase, false, 64);
  const RangeRun ref = phase.run(1, 64);
  static volatile std::sig_atomic_t raised = 1;
  for (int lanes : {1, 0, 2, 4, 8}) {
    for (int polls : {3, 100, 400}) {
      qt::Matrix result;
      qt::fill2(result, 64, 3, std::nan(""));
      const PhaseLoop l = phase.loop(result, lanes);
      qt::PhaseThreadWork work;
      qt::sizeTrajectoryScratch(l.shared, work.scratch);
      g_polls_left = polls;
      qt::host::installHostHooks({&raised, stopAfterPolls, nullptr});
      bool interrupted = false;
      try {
        qt::launchTrajectoryRange(ion.context, l, 0, 64, work);
      } catch (const qt::host::HostError& e) {
        interrupted = e.id == qt::host::kInterruptedId;
      }
      qt::host::installHostHooks({nullptr, nullptr, nullptr});
      EXPECT_TRUE(interrupted) << lanes << " side by side, " << polls << " polls";
      int stored = 0;
      for (int32_t i = 0; i < 64; ++i) {
        if (std::isnan(qt::at(result, i, 0))) continue;
        ++stored;
        for (int c = 0; c < 3; ++c) {
          ASSERT_EQ(qt::at(result, i, c), ref.rows[64 * c + i]) << lanes << " side by side, row " << i;
        }
      }
      EXPECT_LT(stored, 64);
      if (polls >= 100) {
        EXPECT_GT(stored, 0);
      }
    }
  }
}

}  // namespace
