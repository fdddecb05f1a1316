// The routines of MATLAB's generated interface that nothing of ours calls: those of logical
// and complex arrays (their records are in the public header), the root-context forms of
// int32 arrays, and emlrtLockerFunction. The MEX module exports them (matlab/README.md); the
// library does not.
#pragma once

#include "quintarel/quintarel.h"

#ifdef __cplusplus
extern "C" {
#endif

QUINTAREL_API void emxInit_boolean_T(emlrtCTX context, emxArray_boolean_T **handle,
                                     int32_T dimensionCount, boolean_T register_);
/* Root form: registers on the module's root context. */
QUINTAREL_API void emxInit_int32_T(emxArray_int32_T **handle, int32_T dimensionCount,
                                   boolean_T register_);
QUINTAREL_API void emxInit_creal_T(emxArray_creal_T **handle, int32_T dimensionCount,
                                   boolean_T register_);
QUINTAREL_API void emxInit_creal_T1(emxArray_creal_T **handle, int32_T dimensionCount,
                                    boolean_T register_);
QUINTAREL_API void emxInit_boolean_T1(emxArray_boolean_T **handle, int32_T dimensionCount,
                                      boolean_T register_);

QUINTAREL_API void emxEnsureCapacity_int32_T(emxArray_int32_T *array, int32_T oldCount);
QUINTAREL_API void emxEnsureCapacity_boolean_T(emxArray_boolean_T *array, int32_T oldCount);
QUINTAREL_API void emxEnsureCapacity_boolean_T1(emxArray_boolean_T *array, int32_T oldCount);
QUINTAREL_API void emxEnsureCapacity_creal_T(emxArray_creal_T *array, int32_T oldCount);
QUINTAREL_API void emxEnsureCapacity_creal_T1(emxArray_creal_T *array, int32_T oldCount);

QUINTAREL_API void emxFree_boolean_T(emxArray_boolean_T **handle);
QUINTAREL_API void emxFree_creal_T(emxArray_creal_T **handle);

QUINTAREL_API void emlrtLockerFunction(void (*callback)(void *, void *), void *a, void *b);

#ifdef __cplusplus
}
#endif
