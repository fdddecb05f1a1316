// Several host threads calling the library at once (as Python, Julia or server callers do):
// every call gives, bit for bit, what the same call gives alone, each thread sees its own
// progress, and a context closed by terminate is refused. Run under AddressSanitizer too.
#include <gtest/gtest.h>

#include <omp.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "kernel_run.h"

namespace {

using namespace qt_test;

struct Case {
  ExampleIon ion;
  double seed;
  double RezuvoVE;
};

// One ion of each integrator form, random and axis orientations, sphere and box mode.
const std::vector<Case>& cases() {
  static const std::vector<Case> list = {{kOneChargeIon, 1.0, 1.0},
                                         {kTwoChargeIon, 5.0, 1.0},
                                         {kManyChargeIon, 2.0, 1.0},
                                         {kManyChargeIon, 3.0, 0.0}};
  return list;
}

Inputs inputsOf(const Case& c) {
  Inputs in = inputsFor(c.ion);
  in.N_total = 120;
  in.seedn = c.seed;
  in.RezuvoVE = c.RezuvoVE;
  in.n_rotations = c.RezuvoVE == 0.0 ? 3.0 : 2.0;
  if (c.RezuvoVE == 0.0) in.boxdomain = 4.0;  // box mode
  return in;
}

class ConcurrentCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    savedThreads_ = omp_get_max_threads();
    for (const Case& c : cases()) {
      tables_.push_back(readAtomTable(examplePath(c.ion.file)));
      omp_set_num_threads(1);
      const Results alone = runQuintarel(inputsOf(c), tables_.back());
      ASSERT_EQ(alone.errorId, "") << c.ion.name;
      expected_.push_back(alone.bits());
    }
  }
  void TearDown() override { omp_set_num_threads(savedThreads_); }

  std::vector<AtomTable> tables_;
  std::vector<std::vector<uint64_t>> expected_;
  int savedThreads_ = 1;
};

void countRotation(int, int, void* user) { ++*static_cast<int*>(user); }

TEST_F(ConcurrentCalls, GiveTheResultsOfTheSameCallsMadeAlone) {
  constexpr int kHostThreads = 4;
  constexpr int kRounds = 3;
  const int n = static_cast<int>(cases().size());
  std::vector<std::string> failures(kHostThreads);
  std::vector<int> rotationsSeen(kHostThreads, 0), rotationsRun(kHostThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kHostThreads; ++t) {
    threads.emplace_back([&, t] {
      omp_set_num_threads(1 + t % 3);  // each host thread its own loop thread count
      Quintarel_setThreadProgress(countRotation, &rotationsSeen[t]);
      for (int k = 0; k < kRounds * n; ++k) {
        const int c = (k + t) % n;  // the threads start on different ions
        const Inputs in = inputsOf(cases()[c]);
        const Results r = runQuintarel(in, tables_[c]);
        rotationsRun[t] += static_cast<int>(in.n_rotations);
        if (r.errorId != "" || r.bits() != expected_[c]) {
          failures[t].append(" ").append(cases()[c].ion.name).append(" ").append(r.errorId);
        }
      }
      Quintarel_setThreadProgress(nullptr, nullptr);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kHostThreads; ++t) {
    EXPECT_EQ(failures[t], "") << "host thread " << t;
    EXPECT_EQ(rotationsSeen[t], rotationsRun[t]) << "host thread " << t << " saw other threads' progress";
  }
}

// Callers that fetch one context and hand it to their worker threads.
TEST_F(ConcurrentCalls, OneContextSharedByThreadsThatCallAtOnce) {
  Quintarel_initialize();
  emlrtCTX shared = emlrtGetRootTLSGlobal();
  const int n = static_cast<int>(cases().size());
  std::vector<std::string> failures(n);
  std::vector<std::thread> threads;
  for (int c = 0; c < n; ++c) {
    threads.emplace_back([&, c] {
      omp_set_num_threads(2);
      for (int round = 0; round < 2; ++round) {
        emxArray_real_T* table = makeTable(shared, tables_[c]);
        emxArray_real_T* out1 = nullptr;
        emxInit_real_T(shared, &out1, 2, 1);
        Results r;
        double uVel = 0.0;
        callQuintarel(shared, inputsOf(cases()[c]), table, out1, &uVel, r.out);
        r.out[5] = uVel;
        if (const char* id = Quintarel_lastErrorId()) failures[c] += id;
        r.rotations = out1->size[0];
        r.out1.assign(out1->data, out1->data + out1->size[0] * out1->size[1]);
        if (r.bits() != expected_[c]) failures[c] += " differs";
        emxFree_real_T(&out1);
        emxFree_real_T(&table);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  Quintarel_terminate();
  for (int c = 0; c < n; ++c) EXPECT_EQ(failures[c], "") << cases()[c].ion.name;
}

// A context that terminate closed, one never handed out, or none: refused, nothing run.
TEST_F(ConcurrentCalls, CallWithoutAnOpenContextIsRefused) {
  Quintarel_initialize();
  Quintarel_initialize();  // a second, unmatched: the module stays initialised below
  emlrtCTX closed = emlrtGetRootTLSGlobal();
  Quintarel_terminate();  // closes the calling thread's context
  int unrelated = 0;
  const struct {
    const char* what;
    emlrtCTX context;
  } bad[] = {{"after terminate", closed},
             {"never handed out", reinterpret_cast<emlrtCTX>(&unrelated)},
             {"null", nullptr}};
  emxArray_real_T* table = makeTable(nullptr, tables_[0]);
  for (const auto& b : bad) {
    emxArray_real_T* out1 = nullptr;
    emxInit_real_T(nullptr, &out1, 2, 0);
    double o[17] = {};
    double uVel = 0.0;
    callQuintarel(b.context, inputsOf(cases()[0]), table, out1, &uVel, o);
    const char* id = Quintarel_lastErrorId();
    EXPECT_STREQ(id != nullptr ? id : "(none)", "Quintarel:notInitialized") << b.what;
    EXPECT_EQ(out1->size[0], 0) << b.what;
    emxFree_real_T(&out1);
  }
  emxFree_real_T(&table);
  Quintarel_terminate();
  EXPECT_EQ(emlrtGetRootTLSGlobal(), nullptr);
}

}  // namespace
