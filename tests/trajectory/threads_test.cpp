/*
 * Flies the same trajectories through one ion serially and then on 3 and 8 threads, and requires
 * the result rows to match byte for byte. A trajectory takes its start and random numbers from its
 * index alone, so neither the thread that runs it nor what ran before may show in its row. The
 * threads share the ion and the results vector, where each writes its own slots.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <vector>

#include "fixture.h"
#include "numeric/rng.h"

namespace {

using qt::traj::testing::Atom;
using qt::traj::testing::Charge;
using qt::traj::testing::Ion;

// Runs trajectories 0 .. count-1 of a four-charge ion on the given number of threads, each
// thread with its own scratch and work row, each trajectory seeded from its index; returns
// the result rows of the loop form followed by those of the matrix form.
std::vector<double> runOnThreads(Ion& ion, int threads, int count) {
  std::vector<double> results(6 * count, 0.0);
#pragma omp parallel num_threads(threads)
  {
    emlrtCTX context = qt::host::createContext(omp_get_thread_num());
    qt::TrajectoryScratch scratch;
    qt::sizeTrajectoryScratch(ion.shared, scratch);
    qt::Matrix work_row;
#pragma omp for schedule(static)
    for (int i = 0; i < count; ++i) {
      // Not reseeded between the forms, so the order of the two forms is part of the expected
      // result.
      qt::RngStream stream;  // the start draws, then the contacts of both forms
      qt::rng_seed(stream, i + 1.0);
      const double th = qt::rng_uniform(stream) * 3.141592653589793;
      const double ph = qt::rng_uniform(stream) * 6.283185307179586;
      const double n[3] = {std::cos(th), std::sin(th) * std::cos(ph), std::sin(th) * std::sin(ph)};
      const double speed_factor = 0.5 + qt::rng_uniform(stream);
      for (int form = 0; form < 2; ++form) {
        double start_pos[3];
        double start_dir[3];
        for (int k = 0; k < 3; ++k) {
          start_pos[k] = 20.0 * n[k];
          start_dir[k] = -n[k] + 0.05 * (k + 1);
        }
        const qt::Matrix* sentinel = ion.shared.sentinel_row_copy;
        // Refilled before each form, so entries written by the previous integration cannot carry
        // over.
        qt::resize2(work_row, 1, qt::cols(sentinel));
        for (int k = 0; k < qt::cols(sentinel); ++k) work_row.data()[k] = sentinel->data()[k];
        // Three values per slot, disjoint across threads: with count 48, form 1 and i 2 start at
        // entry 150.
        double* result = &results[3 * (form * count + i)];
        if (form == 0) {
          qt::integrateTrajectoryLoop(context, ion.shared, scratch, result, work_row, speed_factor, start_pos,
                                      start_dir, stream);
        } else {
          qt::integrateTrajectoryMatrix(context, ion.shared, scratch, result, work_row, speed_factor, start_pos,
                                        start_dir, stream);
        }
      }
    }
    qt::host::destroyContext(context);
  }
  return results;
}

TEST(Threads, ResultsDoNotDependOnTheThreadCount) {
  const std::vector<Atom> atoms = {{0, 0, 0, 2.0}, {1.4, 0.2, 0, 2.0}, {-0.5, 1.3, 0.4, 1.8}, {0.3, -0.6, 1.2, 1.7}};
  const std::vector<Charge> charges = {{0, 0, 0, 0.4}, {1.4, 0.2, 0, 0.3}, {-0.5, 1.3, 0.4, -0.2}, {0.3, -0.6, 1.2, 1.6}};
  Ion ion(atoms, charges, 25.0);
  ion.shared.a = 0.5;
  const std::vector<double> serial = runOnThreads(ion, 1, 48);
  // The static schedule gives blocks of 16 or 6 trajectories, so trajectory 16 opens a fresh
  // scratch on 3 threads but follows 15 serially.
  for (int threads : {3, 8}) {
    const std::vector<double> parallel = runOnThreads(ion, threads, 48);
    for (std::size_t k = 0; k < serial.size(); ++k) {
      // Comparing bytes also tells 0.0 from -0.0 and lets identical NaNs match.
      ASSERT_EQ(std::memcmp(&serial[k], &parallel[k], sizeof(double)), 0) << threads << " threads, entry " << k;
    }
  }
}

}  // namespace
