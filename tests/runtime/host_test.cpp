/*
 * Checks how the host layer cleans up when work stops early. Arrays initialised with a context are
 * registered in its current scope, and an error or interrupt travels as a HostError to a catch
 * that unwinds the scopes. In a parallel loop the error is instead held by the region until
 * report() is called after the loop. The interrupt request and the console writer are set without
 * a context, so a test that changes them must restore them.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include "arrays/emx.h"
#include "host/host.h"

namespace {

using qt::host::HostError;

// A function in the kernel's style: registers its arrays, then is stopped by an interrupt
// before it can free them.
void allocateThenStop(emlrtCTX context, emxArray_real_T** escaped) {
  qt::host::enterScope(context);
  emxArray_real_T* a = nullptr;
  emxArray_real_T* b = nullptr;
  emxInit_real_T(context, &a, 2, 1);
  emxInit_real_T(context, &b, 1, 1);
  qt::resize2(a, 10, 3);
  qt::resize1(b, 100);
  *escaped = a;
  qt::host::requestInterrupt();
  qt::host::pollInterrupt(context);  // does not return
  ADD_FAILURE() << "the interrupt check returned";
}

TEST(MemoryScope, InterruptFreesRegisteredArrays) {
  emlrtCTX context = qt::host::createContext(0);
  // Taken before allocateThenStop enters its scope, which it never leaves itself, so unwinding to
  // this depth closes that scope and frees both arrays.
  const std::size_t depth = qt::host::scopeDepth(context);
  emxArray_real_T* escaped = nullptr;
  bool caught = false;
  try {
    allocateThenStop(context, &escaped);
  } catch (const HostError& e) {
    caught = true;
    EXPECT_EQ(e.id, qt::host::kInterruptedId);
    qt::host::unwindTo(context, depth);
  }
  // A request left pending would stop the next poll, even one in another test.
  qt::host::clearInterrupt();
  EXPECT_TRUE(caught);
  EXPECT_EQ(qt::host::scopeDepth(context), depth);
  qt::host::destroyContext(context);  // LeakSanitizer reports anything left behind
}

TEST(MemoryScope, ExplicitFreeDeregisters) {
  emlrtCTX context = qt::host::createContext(0);
  qt::host::enterScope(context);
  emxArray_real_T* a = nullptr;
  emxInit_real_T(context, &a, 2, 1);
  qt::resize2(a, 3, 3);
  emxFree_real_T(&a);
  qt::host::leaveScope(context);  // must not free a second time (ASan would tell)
  qt::host::destroyContext(context);
}

TEST(MemoryScope, NoPollWithoutRequest) {
  emlrtCTX context = qt::host::createContext(0);
  qt::host::clearInterrupt();
  EXPECT_NO_THROW(qt::host::pollInterrupt(context));
  qt::host::destroyContext(context);
}

TEST(ParallelRegion, ErrorOnOneThreadIsReportedAfterTheLoop) {
  emlrtCTX root = qt::host::createContext(0);
  qt::host::ParallelRegion region(root);
  const int threads = region.threadCount();
  std::vector<int> done(64, 0);
#pragma omp parallel num_threads(threads)
  {
    const int t = omp_get_thread_num();
#pragma omp for schedule(static)
    for (int i = 0; i < 64; ++i) {
      // An exception must not leave an OpenMP region, so run() has to keep it on the thread that
      // raised it.
      region.run(t, [&](emlrtCTX context) {
        emxArray_real_T* scratch = nullptr;
        emxInit_real_T(context, &scratch, 1, 1);
        qt::resize1(scratch, 8);
        // Raised before the free below, so scratch is still registered when the iteration is
        // abandoned.
        if (i == 0) qt::host::raiseError("Test:failed", "first iteration fails");
        emxFree_real_T(&scratch);
        done[i] = 1;
      });
    }
  }
  EXPECT_TRUE(region.failed(0));
  EXPECT_EQ(done[0], 0);
  // The static schedule gives iteration 0 to thread 0 and 63 to the last thread. With a single
  // thread both belong to the failed one, so nothing is expected of 63.
  if (threads > 1) {
    EXPECT_EQ(done[63], 1);  // other threads finish their blocks
  }
  try {
    region.report();
    ADD_FAILURE() << "no error reported";
  } catch (const HostError& e) {
    EXPECT_EQ(e.id, "Test:failed");
  }
  qt::host::destroyContext(root);
}

TEST(Console, GoesToTheInstalledWriter) {
  // Static because a lambda passed as a plain function pointer cannot capture a local.
  static std::string seen;
  Quintarel_setConsole([](const char* text, void*) { seen += text; }, nullptr);
  qt::host::consolePrint("line\n");
  Quintarel_setConsole(nullptr, nullptr);
  EXPECT_EQ(seen, "line\n");
}

}  // namespace
