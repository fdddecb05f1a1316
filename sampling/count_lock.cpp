#include "sampling/count_lock.h"

#include <mutex>

namespace {

std::once_flag g_countLockOnce;
omp_nest_lock_t g_nestLock;

}  // namespace

namespace qt::module {

// The lock lives as long as the process: a call on one thread never finds it destroyed by
// another thread's tear-down.
omp_nest_lock_t* countLock() {
  std::call_once(g_countLockOnce, [] { omp_init_nest_lock(&g_nestLock); });
  return &g_nestLock;
}

}  // namespace qt::module
