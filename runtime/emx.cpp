// Variable-size arrays: init, capacity growth by doubling from 16 elements, free.
#include "runtime/emx.h"

#include <cstddef>
#include <cstring>

#include "hostless/host.h"
#include "runtime/emx_record.h"

namespace qt {
namespace {

// Three templates do the work for each element type, and the extern "C" functions only pick the
// record type, element size and free routine. A record starts with no data and zero extents. To
// resize, the caller first writes the new extents into size, then calls ensureCapacity with the
// old element count, which replaces the block only when it is too small. freeRecord ends the
// record's life and nulls the handle.
template <class Record>
void initRecord(emlrtCTX context, Record** handle, int32_T dimensionCount, bool registerIt,
                host::FreeRoutine freeRoutine) {
  Record* record = static_cast<Record*>(detail::allocateRecord(sizeof(Record)));
  *handle = record;
  if (registerIt) detail::registerRecord(context, record, freeRoutine);
  record->data = nullptr;
  record->dimensionCount = dimensionCount;
  record->size = static_cast<int32_T*>(host::mallocMex(sizeof(int32_T) * dimensionCount));
  record->capacity = 0;
  record->ownsData = 1;
  for (int32_T k = 0; k < dimensionCount; ++k) record->size[k] = 0;
}

template <class Record>
void ensureCapacity(Record* array, int32_T oldCount, std::size_t elementBytes) {
  // A negative count would turn into a huge size_t in the memcpy length below.
  if (oldCount < 0) oldCount = 0;
  int32_T newCount = 1;
  for (int32_T k = 0; k < array->dimensionCount; ++k) {
    newCount = static_cast<int32_T>(static_cast<uint32_t>(newCount) * static_cast<uint32_t>(array->size[k]));
  }
  // Capacity never shrinks: a smaller or equal count keeps the block, its contents and its
  // address.
  if (newCount <= array->capacity) return;
  int32_T newCapacity = array->capacity < 16 ? 16 : array->capacity;
  // From capacity 0 with 100 elements wanted this goes 16, 32, 64, 128. Past 1073741823 a doubling
  // would overflow int32_T, so the capacity jumps to the largest value, which no count exceeds,
  // and the loop ends.
  while (newCapacity < newCount) {
    newCapacity = newCapacity > 1073741823 ? 2147483647 : newCapacity * 2;
  }
  void* block = host::callocMex(static_cast<std::size_t>(newCapacity), elementBytes);
  if (array->data != nullptr) {
    // Copies elements in storage order without regard to the new shape; oldCount must not exceed
    // what the old block holds.
    std::memcpy(block, array->data, elementBytes * static_cast<std::size_t>(oldCount));
    // A block the record does not own is left to its owner; the replacement is always owned, hence
    // the flag set below.
    if (array->ownsData) host::freeMex(array->data);
  }
  array->data = static_cast<decltype(array->data)>(block);
  array->capacity = newCapacity;
  array->ownsData = 1;
}

// An already null handle is a no-op, so freeing twice through the same handle is harmless. The
// record goes last because data and size are reached through it.
template <class Record>
void freeRecord(Record** handle) {
  Record* record = *handle;
  if (record == nullptr) return;
  if (record->data != nullptr && record->ownsData) host::freeMex(record->data);
  host::freeMex(record->size);
  detail::releaseRecord(record);
  *handle = nullptr;
}

// These adapters give the registered free routines one void** signature and restore the record
// type before freeing.
void freeAnyReal(void** h) { freeRecord(reinterpret_cast<emxArray_real_T**>(h)); }
void freeAnyInt(void** h) { freeRecord(reinterpret_cast<emxArray_int32_T**>(h)); }
void freeAnyBool(void** h) { freeRecord(reinterpret_cast<emxArray_boolean_T**>(h)); }
void freeAnyComplex(void** h) { freeRecord(reinterpret_cast<emxArray_creal_T**>(h)); }

}  // namespace
}  // namespace qt

using qt::ensureCapacity;
using qt::initRecord;

extern "C" {

void emxInit_real_T(emlrtCTX c, emxArray_real_T** h, int32_T d, boolean_T r) {
  initRecord(c, h, d, r != 0, qt::freeAnyReal);
}
void emxInit_real_T1(emlrtCTX c, emxArray_real_T** h, int32_T d, boolean_T r) {
  initRecord(c, h, d, r != 0, qt::freeAnyReal);
}
void emxInit_int32_T1(emlrtCTX c, emxArray_int32_T** h, int32_T d, boolean_T r) {
  initRecord(c, h, d, r != 0, qt::freeAnyInt);
}
void emxInit_boolean_T(emlrtCTX c, emxArray_boolean_T** h, int32_T d, boolean_T r) {
  initRecord(c, h, d, r != 0, qt::freeAnyBool);
}
// Without a context parameter, this form takes the global root context instead.
void emxInit_int32_T(emxArray_int32_T** h, int32_T d, boolean_T r) {
  initRecord(emlrtGetRootTLSGlobal(), h, d, r != 0, qt::freeAnyInt);
}
void emxInit_creal_T(emxArray_creal_T** h, int32_T d, boolean_T r) {
  initRecord(emlrtGetRootTLSGlobal(), h, d, r != 0, qt::freeAnyComplex);
}
void emxInit_creal_T1(emxArray_creal_T** h, int32_T d, boolean_T r) {
  initRecord(emlrtGetRootTLSGlobal(), h, d, r != 0, qt::freeAnyComplex);
}
void emxInit_boolean_T1(emxArray_boolean_T** h, int32_T d, boolean_T r) {
  initRecord(emlrtGetRootTLSGlobal(), h, d, r != 0, qt::freeAnyBool);
}

// Here n is the element count before the resize; the new count comes from the array's size.
void emxEnsureCapacity_real_T(emxArray_real_T* a, int32_T n) { ensureCapacity(a, n, sizeof(real_T)); }
void emxEnsureCapacity_real_T1(emxArray_real_T* a, int32_T n) { ensureCapacity(a, n, sizeof(real_T)); }
void emxEnsureCapacity_int32_T(emxArray_int32_T* a, int32_T n) { ensureCapacity(a, n, sizeof(int32_T)); }
void emxEnsureCapacity_int32_T1(emxArray_int32_T* a, int32_T n) { ensureCapacity(a, n, sizeof(int32_T)); }
void emxEnsureCapacity_boolean_T(emxArray_boolean_T* a, int32_T n) { ensureCapacity(a, n, sizeof(boolean_T)); }
void emxEnsureCapacity_boolean_T1(emxArray_boolean_T* a, int32_T n) { ensureCapacity(a, n, sizeof(boolean_T)); }
void emxEnsureCapacity_creal_T(emxArray_creal_T* a, int32_T n) { ensureCapacity(a, n, sizeof(creal_T)); }
void emxEnsureCapacity_creal_T1(emxArray_creal_T* a, int32_T n) { ensureCapacity(a, n, sizeof(creal_T)); }

void emxFree_real_T(emxArray_real_T** h) { qt::freeRecord(h); }
void emxFree_int32_T(emxArray_int32_T** h) { qt::freeRecord(h); }
void emxFree_boolean_T(emxArray_boolean_T** h) { qt::freeRecord(h); }
void emxFree_creal_T(emxArray_creal_T** h) { qt::freeRecord(h); }

}  // extern "C"
