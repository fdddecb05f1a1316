// The work row kept from the entries a flight writes against the whole row, which stays the
// reference: the same decision on rows of every kind (ties, signed zeros, NaN, entries equal
// to the sentinel, every entry written), and the same trajectories bit for bit, with the row
// left fresh after each.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "fixture.h"
#include "geometry/atom_index.h"
#include "numeric/rng.h"

namespace {

using qt::AtomIndex;
using qt::traj::FlightDecision;
using qt::traj::FlightOutcome;
using qt::traj::testing::Atom;
using qt::traj::testing::Charge;
using qt::traj::testing::Ion;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool sameBits(const double* a, const double* b, int n) { return std::memcmp(a, b, sizeof(double) * n) == 0; }

struct Written {
  int32_T index;
  double value;
};

// The row of n entries of fill with the written entries (ascending) set, and both decisions.
void expectSameDecision(int32_T n, double fill, const std::vector<Written>& written, const std::string& what) {
  std::vector<double> row(n, fill);
  std::vector<int32_T> indices;
  for (const Written& w : written) {
    row[w.index] = w.value;
    indices.push_back(w.index);
  }
  const FlightDecision whole = qt::traj::decideFromRow(row.data(), n);
  const FlightDecision kept =
      qt::traj::decideFromWritten(row.data(), n, fill, indices.data(), static_cast<int>(indices.size()));
  ASSERT_EQ(static_cast<int>(kept.outcome), static_cast<int>(whole.outcome)) << what;
  ASSERT_EQ(kept.first, whole.first) << what;
  ASSERT_TRUE(sameBits(&kept.m, &whole.m, 1) || (std::isnan(kept.m) && std::isnan(whole.m))) << what;
}

TEST(WorkRow, DecisionFromTheWrittenEntriesIsThatOfTheWholeRow) {
  struct Case {
    const char* what;
    int32_T n;
    double fill;
    std::vector<Written> written;
    FlightOutcome outcome;  // of the whole row, to show the table reaches every branch
  };
  const Case cases[] = {
      {"nothing written", 6, 1000.0, {}, FlightOutcome::None},
      {"one contact", 6, 1000.0, {{1, 0.25}, {3, 0.0}, {4, 0.5}}, FlightOutcome::Reflect},
      {"tie, first entry written", 6, 1000.0, {{0, 0.0}, {3, 0.0}}, FlightOutcome::Tie},
      {"tie, first entry the sentinel", 6, 1000.0, {{2, 0.0}, {3, 0.0}}, FlightOutcome::None},
      {"zeros of both signs, negative first", 4, 1000.0, {{0, -0.0}, {2, 0.0}}, FlightOutcome::Tie},
      {"zeros of both signs, positive first", 4, 1000.0, {{0, 0.0}, {2, -0.0}}, FlightOutcome::Tie},
      {"written entries equal to the sentinel", 5, 1000.0, {{0, 1000.0}, {3, 1000.0}}, FlightOutcome::None},
      {"another sentinel value, matched by the first entry", 5, 5.0, {{0, 5.0}, {2, 7.0}}, FlightOutcome::Tie},
      {"the sentinel the minimum, once", 3, 1.0, {{0, 5.0}, {2, 7.0}}, FlightOutcome::Reflect},
      {"the sentinel the minimum, first unwritten in the middle", 6, -1.0, {{0, 3.0}, {1, 0.0}, {4, -0.5}},
       FlightOutcome::Tie},
      {"every entry written, all NaN", 3, 1000.0, {{0, kNaN}, {1, kNaN}, {2, kNaN}}, FlightOutcome::None},
      {"every entry written, one not NaN", 3, 1000.0, {{0, kNaN}, {1, 0.5}, {2, kNaN}}, FlightOutcome::Reflect},
      {"NaN first entry, the sentinel the minimum", 4, 1000.0, {{0, kNaN}}, FlightOutcome::Tie},
      {"NaN depth beside a contact", 5, 1000.0, {{1, kNaN}, {2, 0.0}}, FlightOutcome::Reflect},
      {"a single entry, not written", 1, 1000.0, {}, FlightOutcome::Reflect},
      {"a single entry, written", 1, 1000.0, {{0, 0.0}}, FlightOutcome::Reflect},
      {"no entries", 0, 1000.0, {}, FlightOutcome::None},
      {"the last entry written", 4, 1000.0, {{3, 0.0}}, FlightOutcome::Reflect},
  };
  for (const Case& c : cases) {
    std::vector<double> row(c.n, c.fill);
    for (const Written& w : c.written) row[w.index] = w.value;
    EXPECT_EQ(static_cast<int>(qt::traj::decideFromRow(row.data(), c.n).outcome), static_cast<int>(c.outcome))
        << c.what;
    expectSameDecision(c.n, c.fill, c.written, c.what);
  }

  // Random rows: few entries, values drawn from a small set so that ties, zeros of both signs,
  // NaN and entries equal to the sentinel come often.
  std::mt19937_64 gen(11);
  const double fills[] = {1000.0, 0.0, -0.0, 5.0, -1.0, 1e300};
  const double values[] = {0.0, -0.0, 0.3, 1000.0, 5.0, -1.0, -2.0, kNaN, 1e300, -1e300};
  for (int r = 0; r < 20000; ++r) {
    const int32_T n = static_cast<int32_T>(1 + gen() % 9);
    const double fill = fills[gen() % std::size(fills)];
    std::vector<Written> written;
    const int share = static_cast<int>(gen() % 4);  // from none to every entry written
    for (int32_T k = 0; k < n; ++k) {
      if (static_cast<int>(gen() % 3) < share) written.push_back({k, values[gen() % std::size(values)]});
    }
    expectSameDecision(n, fill, written, "random row " + std::to_string(r));
  }
}

TEST(WorkRow, KeptOnlyForAUniformSentinelRow) {
  struct Case {
    const char* what;
    std::vector<double> row;
    bool sparse;
  };
  const Case cases[] = {
      {"the sentinel", {1000.0, 1000.0, 1000.0}, true},
      {"another value", {-0.0, -0.0}, true},
      {"one entry", {7.0}, true},
      {"two values", {1000.0, 1000.0, 999.0}, false},
      {"zeros of both signs", {0.0, -0.0}, false},
      {"NaN", {kNaN, kNaN}, false},
      {"empty", {}, false},
  };
  Ion ion({{0, 0, 0, 2.0}}, {{0, 0, 0, 1.0}});
  for (const Case& c : cases) {
    qt::Matrix row = qt::traj::testing::makeArray(1, static_cast<int>(c.row.size()), c.row);
    qt::TrajectoryShared shared = ion.shared;
    shared.sentinel_row_copy = &row;
    qt::TrajectoryScratch scratch;
    qt::sizeTrajectoryScratch(shared, scratch);
    EXPECT_EQ(scratch.sparse_row, c.sparse) << c.what;
    shared.sparse_work_row = false;  // the reference asked for
    qt::sizeTrajectoryScratch(shared, scratch);
    EXPECT_FALSE(scratch.sparse_row) << c.what;
  }
}

// Flights of kept-row trajectories whose check wrote more entries than the trajectory keeps.
struct FlightTally {
  int lost = 0;
};

// One trajectory a flight at a time (as runTrajectory runs it), each flight's decision from the
// kept entries compared with the whole row's before the trajectory goes on.
template <class Field>
void runKept(Field& field, qt::traj::Trajectory& t, FlightTally& tally, const std::string& what) {
  if (qt::traj::beginTrajectory(field, t)) {
    qt::traj::FlightEnd e;
    do {
      while ((e = qt::traj::flightStep(field, t)) == qt::traj::FlightEnd::InFlight) {
      }
      const double* work = t.work_row->data();
      const int32_T n = qt::numel(t.work_row);
      const FlightDecision whole = qt::traj::decideFromRow(work, n);
      if (t.row_sparse) {
        const FlightDecision kept =
            qt::traj::decideFromWritten(work, n, t.scratch->sentinel_value, t.written, t.n_written);
        ASSERT_EQ(static_cast<int>(kept.outcome), static_cast<int>(whole.outcome)) << what;
        ASSERT_EQ(kept.first, whole.first) << what;
      } else {
        ++tally.lost;
      }
    } while (qt::traj::endFlight(field, t, e));
  }
  qt::traj::finishTrajectory(field, t);
}

// Random ions with repeated spheres (equal depths) and a pile of coincident ones (a check writes
// more entries than the trajectory keeps), scanned and indexed, loop and matrix form, with the
// flight limit cutting trajectories short: the kept row takes each trajectory's row as the
// last one left it, the reference (the integrator reading the whole row) a fresh copy.
TEST(WorkRow, TrajectoriesAreThoseOfTheWholeRow) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> coord(-7.0, 7.0), radius(1.2, 3.0);
  FlightTally tally;
  for (int n : {9, 40, 100}) {
    std::vector<Atom> atoms;
    const int pile = n == 100 ? qt::traj::kMaxWritten + 8 : 0;  // at (8, 0, 0), radius 2.5
    while (static_cast<int>(atoms.size()) < n - pile) {
      if (gen() % 6 == 0 && !atoms.empty()) {
        atoms.push_back(atoms[gen() % atoms.size()]);
      } else {
        atoms.push_back({coord(gen), coord(gen), coord(gen), radius(gen)});
      }
    }
    atoms.insert(atoms.end(), pile, {8.0, 0.0, 0.0, 2.5});
    std::vector<Charge> charges;
    for (int i = 0; i < 5; ++i) charges.push_back({atoms[i].x, atoms[i].y, atoms[i].z, i % 2 ? -0.4 : 1.0});
    for (int form = 0; form < 2; ++form) {
      if (form == 0) charges.resize(2);  // loop form: up to three charges
      for (bool indexed : {false, true}) {
        for (double flight_limit : {100.0, 1.0, 2.0}) {
          Ion kept(atoms, charges, 25.0);
          Ion whole(atoms, charges, 25.0);
          AtomIndex index;
          for (Ion* ion : {&kept, &whole}) {
            ion->shared.a = 0.5;  // mirror and cosine-law contacts
            ion->shared.flight_limit = flight_limit;
            if (indexed) {
              index.build(*ion->shared.atom_xyz, ion->shared.contact_radius->data(),
                          ion->shared.contact_radius_sq->data(), ion->shared.atom_ones->data(),
                          qt::rows(ion->shared.atom_ones));
              ion->shared.atom_index = &index;
            }
          }
          whole.shared.sparse_work_row = false;
          qt::sizeTrajectoryScratch(kept.shared, kept.scratch);
          qt::sizeTrajectoryScratch(whole.shared, whole.scratch);
          ASSERT_TRUE(kept.scratch.sparse_row);
          ASSERT_FALSE(whole.scratch.sparse_row);
          const std::vector<double> fresh(n + 1, 1000.0);
          for (int i = 0; i < 25; ++i) {
            const std::string what = std::to_string(n) + " atoms, form " + std::to_string(form) +
                                     (indexed ? ", indexed" : "") + ", flight limit " +
                                     std::to_string(flight_limit) + ", trajectory " + std::to_string(i);
            double out[2][3] = {};
            for (int s = 0; s < 2; ++s) {
              Ion& ion = s == 0 ? kept : whole;
              qt::RngStream stream;
              qt::rng_seed(stream, i + 1.0);
              const double th = qt::rng_uniform(stream) * 3.141592653589793;
              const double ph = qt::rng_uniform(stream) * 6.283185307179586;
              const double nv[3] = {std::cos(th), std::sin(th) * std::cos(ph), std::sin(th) * std::sin(ph)};
              double start_pos[3], start_dir[3];
              for (int k = 0; k < 3; ++k) {
                // Every third probe aimed at the pile.
                start_pos[k] = (i % 3 == 0 && pile > 0 ? (k == 0 ? 8.0 : 0.0) + 12.0 * nv[k] : 20.0 * nv[k]);
                start_dir[k] = -nv[k] + 0.04 * (k + 1);
              }
              const double speed_factor = 0.6 + 0.04 * i;
              if (s == 1) {
                ion.resetWorkRow();
                (form == 0 ? qt::integrateTrajectoryLoop : qt::integrateTrajectoryMatrix)(
                    ion.context, ion.shared, ion.scratch, out[s], ion.work_row, speed_factor, start_pos,
                    start_dir, stream);
                continue;
              }
              qt::traj::Trajectory t = qt::traj::bindTrajectory(ion.context, ion.shared, ion.scratch, out[s],
                                                                ion.work_row, speed_factor, start_pos, start_dir,
                                                                stream);
              if (form == 0) {
                qt::traj::LoopField field(ion.context, ion.shared);
                runKept(field, t, tally, what);
              } else {
                qt::traj::MatrixField field(ion.context, ion.shared, ion.scratch);
                runKept(field, t, tally, what);
              }
              if (HasFatalFailure()) return;
            }
            ASSERT_TRUE(sameBits(out[0], out[1], 3)) << what;
            ASSERT_EQ(qt::rows(kept.work_row), 1) << what;
            ASSERT_EQ(qt::cols(kept.work_row), n + 1) << what;
            ASSERT_TRUE(sameBits(kept.work_row.data(), fresh.data(), n + 1)) << what << ": the row is left fresh";
          }
          ASSERT_EQ(kept.scratch.touched, whole.scratch.touched);
          ASSERT_EQ(kept.scratch.step_limit_ends, whole.scratch.step_limit_ends);
          EXPECT_GT(kept.scratch.touched, 0.0);
        }
      }
    }
  }
  EXPECT_GT(tally.lost, 0) << "the pile should end some flights with more entries than are kept";
}

}  // namespace
