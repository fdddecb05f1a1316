// Module-wide state: the calling threads' root contexts and the two locks of the module.
#pragma once

#include <omp.h>

#include "quintarel/quintarel.h"
#include "sampling/count_lock.h"

namespace qt::module {

// Makes the plain lock and the count lock (sampling/count_lock.h), once; they last as long
// as the process.
void initLocks();
// True for an open root context while the module is initialised: what a call may run with.
bool contextUsable(emlrtCTX context);

}  // namespace qt::module

extern "C" QUINTAREL_API void emlrtLockerFunction(void (*callback)(void*, void*), void* a, void* b);
