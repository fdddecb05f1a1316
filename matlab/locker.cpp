// emlrtLockerFunction: runs a callback under the module's one plain lock. Nothing of ours calls
// it; modules made by MATLAB's code generator export it, and MATLAB-side code that expects one
// finds it here.
#include <omp.h>

#include <mutex>

#include "quintarel/quintarel.h"

namespace {

std::once_flag g_lockOnce;
omp_lock_t g_plainLock;  // lasts as long as the process

}  // namespace

extern "C" QUINTAREL_API void emlrtLockerFunction(void (*callback)(void*, void*), void* a, void* b) {
  std::call_once(g_lockOnce, [] { omp_init_lock(&g_plainLock); });
  omp_set_lock(&g_plainLock);
  callback(a, b);
  omp_unset_lock(&g_plainLock);
}
