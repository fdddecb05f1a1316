// Whether the module's count lock was left held, seen from a fresh thread.
#pragma once

#include <omp.h>

#include <atomic>
#include <thread>

#include "sampling/count_lock.h"

namespace qt_test {

// True when another thread can take the count lock: no loop thread kept it.
inline bool countLockIsFree() {
  std::atomic<int> acquired{0};
  std::thread other([&] {
    acquired = omp_test_nest_lock(qt::module::countLock());
    if (acquired != 0) omp_unset_nest_lock(qt::module::countLock());
  });
  other.join();
  return acquired.load() != 0;
}

}  // namespace qt_test
