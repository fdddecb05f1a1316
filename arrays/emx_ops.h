// The array routines behind the exported emx functions, for the folders that export them
// (arrays/ and matlab/). Internal: not part of the public header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "host/emx_record.h"
#include "host/host.h"

namespace qt::arrays {

template <class Record>
void initRecord(emlrtCTX context, Record** handle, int32_T dimensionCount, bool registerIt,
                host::FreeRoutine freeRoutine) {
  Record* record = static_cast<Record*>(detail::allocateRecord(sizeof(Record)));
  record->data = nullptr;
  record->size = nullptr;
  record->dimensionCount = dimensionCount;
  record->capacity = 0;
  record->ownsData = 1;
  // Complete before it is registered, so that an unwinding scope never sees half a record.
  try {
    const std::size_t extents = dimensionCount > 0 ? static_cast<std::size_t>(dimensionCount) : 0;
    record->size = static_cast<int32_T*>(host::mallocMex(sizeof(int32_T) * extents));
    for (std::size_t k = 0; k < extents; ++k) record->size[k] = 0;
    if (registerIt) detail::registerRecord(context, record, freeRoutine);
  } catch (...) {
    host::freeMex(record->size);
    detail::releaseRecord(record);
    throw;
  }
  *handle = record;
}

template <class Record>
void ensureCapacity(Record* array, int32_T oldCount, std::size_t elementBytes) {
  // The element count in 64 bits: extents whose product leaves 32 bits cannot be held.
  std::int64_t newCount = 1;
  for (int32_T k = 0; k < array->dimensionCount; ++k) {
    const std::int64_t extent = array->size[k];
    if (extent <= 0) return;  // an empty array needs no elements
    newCount *= extent;
    if (newCount > std::numeric_limits<int32_T>::max()) {
      char detail[160];
      std::snprintf(detail, sizeof detail, "an array of more than %d elements was asked for",
                    std::numeric_limits<int32_T>::max());
      host::outOfMemory(detail);
    }
  }
  if (newCount <= array->capacity) return;
  int32_T newCapacity = array->capacity < 16 ? 16 : array->capacity;
  while (newCapacity < newCount) {
    newCapacity = newCapacity > 1073741823 ? 2147483647 : newCapacity * 2;
  }
  void* block = host::callocMex(static_cast<std::size_t>(newCapacity), elementBytes);
  if (array->data != nullptr) {
    // Never more than the old block holds, whatever count the caller passed.
    const int32_T kept = oldCount < 0 ? 0 : (oldCount > array->capacity ? array->capacity : oldCount);
    std::memcpy(block, array->data, elementBytes * static_cast<std::size_t>(kept));
    if (array->ownsData) host::freeMex(array->data);
  }
  array->data = static_cast<decltype(array->data)>(block);
  array->capacity = newCapacity;
  array->ownsData = 1;
}

template <class Record>
void freeRecord(Record** handle) {
  Record* record = *handle;
  if (record == nullptr) return;
  if (record->data != nullptr && record->ownsData) host::freeMex(record->data);
  host::freeMex(record->size);
  detail::releaseRecord(record);
  *handle = nullptr;
}

// The free routine of a registered record.
template <class Record>
void freeAny(void** h) {
  freeRecord(reinterpret_cast<Record**>(h));
}

}  // namespace qt::arrays
