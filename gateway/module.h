// Module-wide state: the root context and the two locks of a call.
#pragma once

#include <omp.h>

#include "quintarel/quintarel.h"

namespace qt::module {

// The nestable lock under which each loop thread adds its trajectory count to out7.
omp_nest_lock_t* countLock();
// Creates / destroys the plain and nestable locks (the gateway does so around each call;
// a host-less caller gets them from Quintarel_initialize / Quintarel_terminate).
void initLocks();
void destroyLocks();
bool locksReady();

}  // namespace qt::module

extern "C" QUINTAREL_API void emlrtLockerFunction(void (*callback)(void*, void*), void* a, void* b);
