// Module-wide state: the calling threads' root contexts and the count lock.
#pragma once

#include <omp.h>

#include "quintarel/quintarel.h"
#include "sampling/count_lock.h"

namespace qt::module {

// Makes the count lock (sampling/count_lock.h) at initialisation; it lasts as long as the
// process.
void initLocks();
// True for an open root context while the module is initialised: what a call may run with.
bool contextUsable(emlrtCTX context);

}  // namespace qt::module
