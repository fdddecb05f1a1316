// Whole kernel calls: results independent of the thread count, the hard-sphere limits,
// interrupts during a phase. The fixed reference cases are in tests/regression.
#include <gtest/gtest.h>

#include <omp.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "boundary/module.h"
#include "host/host.h"
#include "kernel_run.h"
#include "tests/sampling/lock_check.h"

namespace {

using namespace qt_test;

constexpr double kPi = 3.141592653589793;

class KernelCall : public ::testing::Test {
 protected:
  void SetUp() override { savedThreads_ = omp_get_max_threads(); }
  void TearDown() override { omp_set_num_threads(savedThreads_); }
  int savedThreads_ = 1;
};

Results runOn(int threads, const Inputs& in, const AtomTable& atoms) {
  omp_set_num_threads(threads);
  return runQuintarel(in, atoms);
}

// A rod of eight uncharged atoms along x: the whole charge sits at its centre, and the
// narrow box around it is smaller than the enclosing sphere, so it runs in box mode.
AtomTable rodIon() {
  AtomTable t;
  t.rows = 8;
  t.cols = 4;
  t.data.assign(32, 0.0);
  for (int i = 0; i < 8; ++i) {
    t.data[i] = 1.6 * i;
    t.data[24 + i] = 1.7;
  }
  return t;
}

Inputs rodInputs() {
  Inputs in;
  in.boxdomain = 2.0;
  in.N_total = 300;  // box mode splits it into 301 trajectories
  in.m_w = 96 * kAtomicMass;
  return in;
}

// One atom of contact radius 3 without polarization.
AtomTable hardSphere() {
  AtomTable t;
  t.rows = 1;
  t.cols = 4;
  t.data = {0.0, 0.0, 0.0, 2.0};
  return t;
}

TEST_F(KernelCall, ResultsDoNotDependOnTheThreadCount) {
  struct Case {
    const char* name;
    AtomTable atoms;
    Inputs inputs;
  };
  std::vector<Case> cases;
  for (const ExampleIon* ion : {&kOneChargeIon, &kTwoChargeIon, &kManyChargeIon}) {
    cases.push_back({ion->name, readAtomTable(examplePath(ion->file)), inputsFor(*ion)});
  }
  cases.push_back({"rod_box_mode", rodIon(), rodInputs()});
  for (const Case& c : cases) {
    const Results reference = runOn(1, c.inputs, c.atoms);
    ASSERT_TRUE(reference.errorId.empty()) << c.name << ": " << reference.errorId;
    for (int threads : {2, 7, 15, 1, 15}) {
      const Results r = runOn(threads, c.inputs, c.atoms);
      ASSERT_TRUE(r.errorId.empty()) << c.name << ": " << r.errorId;
      EXPECT_EQ(r.bits(), reference.bits()) << c.name << " on " << threads << " threads";
    }
  }
}

TEST_F(KernelCall, ASmallIonGivesSaneResults) {
  Inputs in = inputsFor(kManyChargeIon);
  in.N_total = 2000;
  in.n_rotations = 3;
  const Results r = runQuintarel(in, readAtomTable(examplePath(kManyChargeIon.file)));
  ASSERT_TRUE(r.errorId.empty()) << r.errorId;
  ASSERT_EQ(r.rotations, 3);
  EXPECT_EQ(r.out[2], 1.0);
  for (int k : {3, 4, 6, 8, 16}) EXPECT_EQ(r.out[k], 0.0) << "out" << k;
  EXPECT_EQ(r.out[5], in.U_vel);
  EXPECT_EQ(r.out[7], 2000.0);  // the last rotation's launched trajectories
  // Mean mode: one average, the cross section in angstrom^2 and the mobility in cm^2/(V s).
  EXPECT_EQ(r.out[10], r.out[12]);
  EXPECT_EQ(r.out[9], r.out[11]);
  EXPECT_GT(r.out[9], 60.0);
  EXPECT_LT(r.out[9], 250.0);
  EXPECT_GT(r.out[10], 0.5);
  EXPECT_LT(r.out[10], 5.0);
  // The momentum transfer along x, which the mobility is built from, is a drag.
  for (int rot = 0; rot < 3; ++rot) EXPECT_GT(r.out1[rot], 0.0) << "rotation " << rot;
}

// A hard sphere without polarization: Omega = pi R^2 for specular contacts and
// (1 + pi/8) pi R^2 for diffuse cosine-law contacts with thermal re-emission.
TEST_F(KernelCall, HardSphereReachesItsLimits) {
  struct Case {
    double a;
    double factor;
  };
  const double area = kPi * 3.0 * 3.0;
  for (const Case& c : {Case{0.0, 1.0}, Case{1.0, 1.0 + kPi / 8.0}, Case{0.5, 1.0 + 0.5 * kPi / 8.0}}) {
    Inputs in;
    in.Force_const = 0.0;
    in.Kappa = 0.0;
    in.a = c.a;
    in.r_probe = 1.0;
    in.boxdomain = 1.0;
    in.N_total = 100000;
    in.n_rotations = 1;
    in.m_w = 100 * kAtomicMass;
    const Results r = runQuintarel(in, hardSphere());
    ASSERT_TRUE(r.errorId.empty()) << r.errorId;
    EXPECT_NEAR(r.out[9] / (c.factor * area), 1.0, 0.02) << "a = " << c.a;
  }
}

// The rod along the axes (three fixed orientations, all in box mode) with only five
// trajectories a rotation: the faces' shares are then far from whole, (1.16, 1.92, 1.92)
// along x for 2, 2 and 2 launched, yet every face gets at least one. The drag of each
// orientation, averaged over many calls, must match the same orientation at 2000 trajectories
// within the combined error (0.8 % and 0.5 % here). Weighting every face by the rounded
// upstream count instead came out 25 % low in the first orientation and 3.5 % high in the
// other two.
TEST_F(KernelCall, BoxModeDragAtFewTrajectoriesMatchesManyTrajectories) {
  struct Sample {
    double sum[3] = {}, squares[3] = {};
    int calls = 0;
    void add(const Results& r) {
      // Orientation k's drag is in column k once the kernel has put the axes back.
      for (int k = 0; k < 3; ++k) {
        const double drag = r.out1[static_cast<std::size_t>(k + r.rotations * k)];
        sum[k] += drag;
        squares[k] += drag * drag;
      }
      ++calls;
    }
    double mean(int k) const { return sum[k] / calls; }
    double error(int k) const { return std::sqrt((squares[k] / calls - mean(k) * mean(k)) / (calls - 1)); }
  };
  // Independent seeds for the two samples.
  auto sample = [](double n, int calls, int threads, int first_seed) {
    Inputs in = rodInputs();
    in.RezuvoVE = 0.0;
    in.n_rotations = 3;
    in.N_total = n;
    omp_set_num_threads(threads);
    Sample s;
    for (int seed = first_seed; seed < first_seed + calls; ++seed) {
      in.seedn = seed;
      const Results r = runQuintarel(in, rodIon());
      EXPECT_TRUE(r.errorId.empty()) << r.errorId;
      if (!r.errorId.empty()) break;
      s.add(r);
    }
    return s;
  };
  const Sample few = sample(5, 4000, 1, 1);
  const Sample many = sample(2000, 20, 4, 100001);
  for (int k = 0; k < 3; ++k) {
    const double combined = std::hypot(few.error(k), many.error(k));
    EXPECT_LT(std::fabs(few.mean(k) - many.mean(k)), 4.0 * combined)
        << "orientation " << k + 1 << ": " << few.mean(k) << " +/- " << few.error(k) << " at 5 trajectories, "
        << many.mean(k) << " +/- " << many.error(k) << " at 2000";
  }
}

// Runs a call of several seconds' worth of trajectories and asks it to stop from another
// thread shortly after it has started, well inside its first phase.
TEST_F(KernelCall, InterruptFromAnotherThreadStopsThePhase) {
  const AtomTable atoms = readAtomTable(examplePath(kManyChargeIon.file));
  Inputs small = inputsFor(kManyChargeIon);
  const Results expected = runQuintarel(small, atoms);
  Inputs huge = small;
  huge.N_total = 2e6;
  huge.n_rotations = 1;

  omp_set_num_threads(4);
  Quintarel_initialize();
  emlrtCTX context = emlrtGetRootTLSGlobal();
  const std::size_t depth = qt::host::scopeDepth(context);
  emxArray_real_T* table = makeTable(context, atoms);
  emxArray_real_T* out1 = nullptr;
  emxInit_real_T(context, &out1, 2, 0);
  double o[17] = {};
  double uVel = 0.0;
  auto call = [&](const Inputs& in) { callQuintarel(context, in, table, out1, &uVel, o); };

  std::thread requester([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Quintarel_requestInterrupt();
  });
  call(huge);
  requester.join();
  const char* id = Quintarel_lastErrorId();
  ASSERT_NE(id, nullptr) << "the call finished before the request";
  EXPECT_STREQ(id, "Quintarel:interrupted");
  EXPECT_EQ(qt::host::scopeDepth(context), depth);

  // No thread kept the count lock.
  EXPECT_TRUE(qt_test::countLockIsFree());

  // The request was consumed: the next call runs through and gives the usual results.
  call(small);
  EXPECT_EQ(Quintarel_lastErrorId(), nullptr);
  ASSERT_EQ(out1->size[0], expected.rotations);
  for (int k = 0; k < 3 * expected.rotations; ++k) EXPECT_EQ(out1->data[k], expected.out1[k]);
  EXPECT_EQ(o[9], expected.out[9]);
  EXPECT_EQ(o[7], expected.out[7]);
  emxFree_real_T(&out1);
  emxFree_real_T(&table);
  Quintarel_terminate();
}

void stopAfterFirstRotation(int done, int, void*) {
  if (done == 1) Quintarel_requestInterrupt();
}

TEST_F(KernelCall, InterruptFromTheProgressCallback) {
  Inputs in = inputsFor(kTwoChargeIon);
  in.n_rotations = 3;
  const AtomTable atoms = readAtomTable(examplePath(kTwoChargeIon.file));
  Quintarel_setProgress(stopAfterFirstRotation, nullptr);
  const Results stopped = runQuintarel(in, atoms);
  Quintarel_setProgress(nullptr, nullptr);
  EXPECT_EQ(stopped.errorId, "Quintarel:interrupted");
  const Results again = runQuintarel(in, atoms);
  EXPECT_TRUE(again.errorId.empty()) << again.errorId;
  EXPECT_EQ(again.rotations, 3);
}

}  // namespace
