// Record storage shared by the array routines and the memory scopes: every record made by
// an init routine is preceded by a small hidden header naming the context it is registered
// on, so that an explicit free also takes it off that context's cleanup stack.
#pragma once

#include <cstddef>

#include "host/host.h"

namespace qt::detail {

void* allocateRecord(std::size_t recordBytes);
void registerRecord(emlrtCTX context, void* record, host::FreeRoutine freeRoutine);
void releaseRecord(void* record);

}  // namespace qt::detail
