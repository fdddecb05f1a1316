// What the Windows test host's libmx.dll and libmex.dll offer the host program beside the
// MX/MEX functions of the module.
#pragma once

#include <stddef.h>

#include "mex.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*testhost_mex_function)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// ---- libmx.dll ----
// A class-by-number array of the given extents, elements zero.
__declspec(dllexport) mxArray* testhost_make(int classId, int complex, int sparse, const size_t* dims, int ndims);
__declspec(dllexport) int testhost_class(const mxArray* array);
__declspec(dllexport) size_t testhost_count(const mxArray* array);
// Field `name` of element `index` of a struct array, NULL when there is none.
__declspec(dllexport) const mxArray* testhost_field(const mxArray* array, size_t index, const char* name);
__declspec(dllexport) void testhost_destroy(mxArray* array);
// A misuse of the MX functions by the module: reported, and the host exits with status 3.
__declspec(dllexport) void testhost_fault(const char* what);

// ---- libmex.dll ----
// Calls the module's entry point as a host does; returns 0, or 1 when the module raised an
// error (identifier and message then readable below).
__declspec(dllexport) int testhost_call(testhost_mex_function entry, int nlhs, mxArray* plhs[], int nrhs,
                                        const mxArray* prhs[]);
__declspec(dllexport) const char* testhost_error_id(void);
__declspec(dllexport) const char* testhost_error_message(void);
// The text the module printed since the last call of this function.
__declspec(dllexport) const char* testhost_take_console(void);
// Runs the routine the module registered with mexAtExit (as the host does before unloading
// it); returns 0 when none was registered.
__declspec(dllexport) int testhost_run_atexit(void);

#ifdef __cplusplus
}
#endif
