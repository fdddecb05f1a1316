// The unused array routines of MATLAB's generated interface, over the same routines as the
// library's own (arrays/emx_ops.h).
#include "matlab/emx_extra.h"

#include "arrays/emx_ops.h"

using qt::arrays::ensureCapacity;
using qt::arrays::freeAny;
using qt::arrays::freeRecord;
using qt::arrays::initRecord;

extern "C" {

// Takes the context from its caller, while the other initialisers here look up the root context
// themselves. The freeAny instance must match the record's element type, since it is handed over
// together with the handle.
void emxInit_boolean_T(emlrtCTX c, emxArray_boolean_T** h, int32_T d, boolean_T r) {
  initRecord(c, h, d, r != 0, freeAny<emxArray_boolean_T>);
}
// With no context parameter, the record is set up under whatever emlrtGetRootTLSGlobal() returns
// at the time of the call.
void emxInit_int32_T(emxArray_int32_T** h, int32_T d, boolean_T r) {
  initRecord(emlrtGetRootTLSGlobal(), h, d, r != 0, freeAny<emxArray_int32_T>);
}
void emxInit_creal_T(emxArray_creal_T** h, int32_T d, boolean_T r) {
  initRecord(emlrtGetRootTLSGlobal(), h, d, r != 0, freeAny<emxArray_creal_T>);
}
// Same body as emxInit_creal_T: the dimension count comes from d, not from the suffix.
void emxInit_creal_T1(emxArray_creal_T** h, int32_T d, boolean_T r) {
  initRecord(emlrtGetRootTLSGlobal(), h, d, r != 0, freeAny<emxArray_creal_T>);
}
void emxInit_boolean_T1(emxArray_boolean_T** h, int32_T d, boolean_T r) {
  initRecord(emlrtGetRootTLSGlobal(), h, d, r != 0, freeAny<emxArray_boolean_T>);
}

// The last argument is the size of one element in bytes, so it has to follow the array's element
// type.
void emxEnsureCapacity_int32_T(emxArray_int32_T* a, int32_T n) { ensureCapacity(a, n, sizeof(int32_T)); }
void emxEnsureCapacity_boolean_T(emxArray_boolean_T* a, int32_T n) { ensureCapacity(a, n, sizeof(boolean_T)); }
void emxEnsureCapacity_boolean_T1(emxArray_boolean_T* a, int32_T n) { ensureCapacity(a, n, sizeof(boolean_T)); }
void emxEnsureCapacity_creal_T(emxArray_creal_T* a, int32_T n) { ensureCapacity(a, n, sizeof(creal_T)); }
void emxEnsureCapacity_creal_T1(emxArray_creal_T* a, int32_T n) { ensureCapacity(a, n, sizeof(creal_T)); }

void emxFree_boolean_T(emxArray_boolean_T** h) { freeRecord(h); }
// Serves records from both creal_T initialisers, as they share one array type.
void emxFree_creal_T(emxArray_creal_T** h) { freeRecord(h); }

}  // extern "C"
