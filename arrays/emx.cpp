// Variable-size arrays: init, capacity growth by doubling from 16 elements, free.
#include "arrays/emx.h"

#include "arrays/emx_ops.h"

using qt::arrays::ensureCapacity;
using qt::arrays::freeAny;
using qt::arrays::freeRecord;
using qt::arrays::initRecord;

extern "C" {

// The handle is set only once the record is complete; its extents start at zero and no element
// block exists yet.
void emxInit_real_T(emlrtCTX c, emxArray_real_T** h, int32_T d, boolean_T r) {
  initRecord(c, h, d, r != 0, freeAny<emxArray_real_T>);
}
void emxInit_real_T1(emlrtCTX c, emxArray_real_T** h, int32_T d, boolean_T r) {
  initRecord(c, h, d, r != 0, freeAny<emxArray_real_T>);
}
// freeAny must name the same record type, because it casts back from an untyped handle.
void emxInit_int32_T1(emlrtCTX c, emxArray_int32_T** h, int32_T d, boolean_T r) {
  initRecord(c, h, d, r != 0, freeAny<emxArray_int32_T>);
}

// Set the new extents in a->size first; n is the old element count to keep. Growing from empty to
// 5 x 5 gives capacity 32.
void emxEnsureCapacity_real_T(emxArray_real_T* a, int32_T n) { ensureCapacity(a, n, sizeof(real_T)); }
void emxEnsureCapacity_real_T1(emxArray_real_T* a, int32_T n) { ensureCapacity(a, n, sizeof(real_T)); }
void emxEnsureCapacity_int32_T1(emxArray_int32_T* a, int32_T n) { ensureCapacity(a, n, sizeof(int32_T)); }

// Clears the handle, so a repeated call does nothing; data the record does not own is left alone.
void emxFree_real_T(emxArray_real_T** h) { freeRecord(h); }
void emxFree_int32_T(emxArray_int32_T** h) { freeRecord(h); }

}  // extern "C"
