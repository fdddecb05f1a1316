// The lock of the phase loops' trajectory counts.
#pragma once

#include <omp.h>

namespace qt::module {

// The nestable lock under which each loop thread adds its trajectory count to out7. Made on
// first use; it lasts as long as the process.
omp_nest_lock_t* countLock();

}  // namespace qt::module
