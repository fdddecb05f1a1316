// The rotation loop: calls computed in any order and folded in call order give the loop's
// estimates to the last bit, and a stopping rule ends it early with the same first calls.
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "physical/physics.h"
#include "physical/rotations.h"
#include "quintarel/quintarel.h"

namespace {

using namespace qt::physical;

KernelInputs smallIon(double rotations) {
  PhysicalSettings s;
  s.trajectories = 300;
  s.rotations = rotations;
  s.seed = 11;
  AtomTable t;
  t.rows = 3;
  t.cols = 5;
  t.data = {0.0, 1.4, -0.7, 0.0, 0.0, 1.2, 0.0, 0.0, 0.3, 1.7, 1.5, 1.2, 0.6, 0.2, 0.2};
  return physicalInputs(s, t, 1.0, 30.0 * kAtomicMassUnit);
}

TEST(Rotations, CallsInAnyOrderFoldToTheLoopsEstimates) {
  const KernelInputs base = smallIon(5);
  const Estimates loop = runRotations(base).estimate(0.9, true);
  std::vector<CallRecord> calls(5);
  for (int call : {4, 2, 5, 1, 3}) calls[static_cast<std::size_t>(call - 1)] = runRotation(base, call);
  RotationAccumulator folded;
  for (CallRecord& record : calls) folded.add(std::move(record));
  const Estimates est = folded.estimate(0.9, true);
  EXPECT_EQ(est.ccsPerRotation, loop.ccsPerRotation);
  EXPECT_EQ(est.ccs, loop.ccs);
  EXPECT_EQ(est.ccsStdError, loop.ccsStdError);
  EXPECT_EQ(est.reducedMobility, loop.reducedMobility);
  EXPECT_EQ(folded.ccs(), est.ccs);
  EXPECT_EQ(folded.stdError(), est.ccsStdError);
  // Seeds are the program's: call 1 keeps the user's seed, the others differ.
  EXPECT_EQ(folded.calls()[0].inputs[seedn], 11.0);
  EXPECT_EQ(folded.calls()[1].inputs[seedn], rotationSeed(11, 2));
  EXPECT_EQ(folded.calls()[1].inputs[n_rotations], 1.0);
}

// Memory must not grow with the rotation count: no call record keeps a copy of the table.
TEST(Rotations, RecordsHoldNoCopyOfTheTable) {
  const KernelInputs base = smallIon(4);
  const RotationAccumulator done = runRotations(base);
  ASSERT_EQ(done.calls().size(), 4u);
  for (const CallRecord& record : done.calls()) EXPECT_TRUE(record.inputs.atoms.data.empty());
  EXPECT_EQ(runRotation(base, 2).inputs.atoms.data.size(), 0u);
}

TEST(Rotations, StoppingRuleKeepsTheFirstCalls) {
  const KernelInputs base = smallIon(6);
  RunHooks hooks;
  int before = 0;
  hooks.beforeCall = [&before](int call, int calls) {
    EXPECT_EQ(call, before + 1);
    EXPECT_EQ(calls, 6);
    before = call;
  };
  hooks.enough = [](const RotationAccumulator& done) { return done.calls().size() == 3; };
  const RotationAccumulator three = runRotations(base, hooks);
  ASSERT_EQ(three.calls().size(), 3u);
  const std::vector<double> all = runRotations(base).crossSections();
  EXPECT_EQ(three.crossSections(), std::vector<double>(all.begin(), all.begin() + 3));
}

// Several calls at once, on any thread count: the same calls, bit for bit, the hooks in call
// order, and the stopping rule keeps the same first calls.
TEST(Rotations, ConcurrentCallsGiveTheResultsOfOneAfterTheOther) {
  const KernelInputs base = smallIon(7);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  ASSERT_EQ(concurrentCalls(base, 1), 1);
  const std::vector<double> serial = runRotations(base).crossSections();
  for (int threads : {2, 4, 13}) {
    omp_set_num_threads(threads);
    EXPECT_EQ(concurrentCalls(base, threads), std::min(threads, 7));
    RunHooks hooks;
    std::vector<int> order;
    int progress = 0;
    hooks.beforeCall = [&order](int call, int) { order.push_back(call); };
    hooks.withinCall = [](int done, int total, void* user) {
      EXPECT_EQ(done, total);
      ++*static_cast<int*>(user);
    };
    hooks.withinCallUser = &progress;
    const std::vector<double> parallel = runRotations(base, hooks).crossSections();
    ASSERT_EQ(parallel.size(), serial.size());
    EXPECT_EQ(std::memcmp(parallel.data(), serial.data(), sizeof(double) * serial.size()), 0) << threads;
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(progress, 7);
    hooks = {};
    hooks.enough = [](const RotationAccumulator& done) { return done.calls().size() == 3; };
    const std::vector<double> three = runRotations(base, hooks).crossSections();
    EXPECT_EQ(three, std::vector<double>(serial.begin(), serial.begin() + 3)) << threads;
  }
  omp_set_num_threads(saved);
}

// The first calls share the threads; at the end, the later a call starts the more threads
// it gets, the last one all of them.
TEST(Rotations, ThreadsPerCall) {
  struct Case {
    double rotations;
    int threads;
    std::vector<int> perCall;
  };
  const Case cases[] = {
      {4, 15, {4, 4, 4, 3}},
      {20, 15, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 4, 5, 8, 15}},
      {7, 2, {1, 1, 1, 1, 1, 1, 2}},
      {3, 1, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    const KernelInputs base = smallIon(c.rotations);
    std::vector<int> perCall;
    for (int call = 1; call <= callCount(base); ++call) perCall.push_back(callThreads(base, call, c.threads));
    EXPECT_EQ(perCall, c.perCall) << c.rotations << " rotations on " << c.threads << " threads";
  }
  KernelInputs axes = smallIon(5);
  axes[RezuvoVE] = 0.0;
  EXPECT_EQ(callThreads(axes, 1, 15), 15);
}

// The later calls get the tail split only when the calls on one thread took long enough
// (unknown counts as long); short calls keep one thread to the end. The first round shares
// the threads whatever the length, and no call gets more threads than there are.
TEST(Rotations, ThreadsPerCallByCallLength) {
  struct Case {
    double rotations;
    int threads;
    double callSeconds;
    std::vector<int> perCall;
  };
  const std::vector<int> ones(20, 1);
  std::vector<int> split(ones);
  split.resize(15);
  split.insert(split.end(), {3, 4, 5, 8, 15});
  const double nan = std::nan("");
  const Case cases[] = {
      {20, 15, 0.001, ones},
      {20, 15, kTeamCallSeconds / 2, ones},
      {20, 15, nan, ones},
      {20, 15, kTeamCallSeconds, split},
      {20, 15, 0.3, split},
      {20, 15, std::numeric_limits<double>::infinity(), split},
      {4, 15, 0.001, {4, 4, 4, 3}},
      {7, 2, 0.001, {1, 1, 1, 1, 1, 1, 1}},
      {7, 2, 1.0, {1, 1, 1, 1, 1, 1, 2}},
      {16, 15, 1.0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 15}},
  };
  for (const Case& c : cases) {
    const KernelInputs base = smallIon(c.rotations);
    std::vector<int> perCall;
    for (int call = 1; call <= callCount(base); ++call) {
      perCall.push_back(callThreads(base, call, c.threads, c.callSeconds));
      EXPECT_LE(perCall.back(), c.threads);
    }
    EXPECT_EQ(perCall, c.perCall) << c.rotations << " rotations on " << c.threads << " threads, calls of "
                                  << c.callSeconds << " s";
  }
}

// Calls beyond the end stopped at once: the calculation keeps its first calls to the bit, and
// no request is left standing for the next one (whichever call consumed it, and also when
// every call beyond had ended before it came). Rounds, as the race depends on timing.
TEST(Rotations, CallsBeyondTheEndStoppedAtOnce) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  const KernelInputs base = smallIon(40), next = smallIon(2);
  const std::vector<double> serial = runRotations(base).crossSections();
  omp_set_num_threads(8);
  for (int round = 0; round < 12; ++round) {
    RunHooks hooks;
    hooks.stopCallsBeyondTheEnd = true;
    hooks.enough = [round](const RotationAccumulator& done) { return done.calls().size() == 1u + round % 6; };
    const std::vector<double> first = runRotations(base, hooks).crossSections();
    EXPECT_EQ(first, std::vector<double>(serial.begin(), serial.begin() + 1 + round % 6)) << round;
    try {
      EXPECT_EQ(runRotations(next).calls().size(), 2u);
    } catch (const KernelError& error) {
      ADD_FAILURE() << "round " << round << ": the next calculation stopped: " << error.message;
      Quintarel_clearInterrupt();
    }
  }
  omp_set_num_threads(saved);
}

TEST(Rotations, KernelRefusalIsAnError) {
  KernelInputs base = smallIon(2);
  base[Number_atoms] = 7;
  try {
    runRotations(base);
    FAIL() << "no error";
  } catch (const KernelError& error) {
    EXPECT_EQ(error.id, "Quintarel:invalidInput");
    EXPECT_NE(error.message.find("Number_atoms"), std::string::npos);
  }
}

}  // namespace

// An interrupt during calls at once stops the calculation, and nothing of it outlives it: a
// call that finished before it saw the request passed on to it must not leave the request
// standing for the caller's next calculation. The race depends on timing; rounds of many
// short calls at once meet it often (a standing request failed a later batch now and then).
TEST(Rotations, InterruptOfConcurrentCallsEndsWithTheCalculation) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(8);
  const KernelInputs base = smallIon(24), next = smallIon(2);
  int interrupted = 0;
  for (int round = 0; round < 24; ++round) {
    RunHooks hooks;
    hooks.afterCall = [](const RotationAccumulator& done) {
      if (done.calls().size() == 1) Quintarel_requestInterrupt();
    };
    try {
      runRotations(base, hooks);
      // Every call had ended before the request: no call consumed it, it is the caller's.
      Quintarel_clearInterrupt();
      continue;
    } catch (const KernelError& error) {
      ASSERT_EQ(error.id, kInterruptedId) << error.message;
    }
    ++interrupted;
    try {
      EXPECT_EQ(runRotations(next).calls().size(), 2u);
    } catch (const KernelError& error) {
      ADD_FAILURE() << "round " << round << ": the next calculation stopped: " << error.message;
      Quintarel_clearInterrupt();
    }
  }
  EXPECT_GT(interrupted, 0);
  omp_set_num_threads(saved);
}
