// Module-wide state: the calling threads' root contexts and the two locks of the module.
#pragma once

#include <omp.h>

#include "quintarel/quintarel.h"

namespace qt::module {

// The nestable lock under which each loop thread adds its trajectory count to out7.
omp_nest_lock_t* countLock();
// Makes the plain and nestable locks, once; they last as long as the process.
void initLocks();
// True for an open root context while the module is initialised: what a call may run with.
bool contextUsable(emlrtCTX context);

}  // namespace qt::module

extern "C" QUINTAREL_API void emlrtLockerFunction(void (*callback)(void*, void*), void* a, void* b);
