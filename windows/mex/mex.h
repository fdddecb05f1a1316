/*
 * The C MEX and MX functions the module's host layer (mexhost/mexhost.cpp) calls, as a MATLAB
 * host on Windows x64 provides them: mx* from libmx.dll, mex* from libmex.dll (import
 * libraries made from libmx.def and libmex.def beside this header).
 *
 * Sizes and indices are 64-bit (mwSize, mwIndex). The functions that take or return them are
 * linked under the names MATLAB's libraries export for 64-bit sizes, the "_730" entry points
 * that MEX files built with 64-bit array dimensions import; the others keep their plain names.
 */
#ifndef QUINTAREL_WINDOWS_MEX_H
#define QUINTAREL_WINDOWS_MEX_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

typedef struct mxArray_tag mxArray;
typedef size_t mwSize;
typedef size_t mwIndex;
typedef bool mxLogical;

typedef enum {
  mxUNKNOWN_CLASS = 0,
  mxCELL_CLASS,
  mxSTRUCT_CLASS,
  mxLOGICAL_CLASS,
  mxCHAR_CLASS,
  mxVOID_CLASS,
  mxDOUBLE_CLASS,
  mxSINGLE_CLASS,
  mxINT8_CLASS,
  mxUINT8_CLASS,
  mxINT16_CLASS,
  mxUINT16_CLASS,
  mxINT32_CLASS,
  mxUINT32_CLASS,
  mxINT64_CLASS,
  mxUINT64_CLASS,
  mxFUNCTION_CLASS
} mxClassID;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

#define mxCreateDoubleMatrix mxCreateDoubleMatrix_730
#define mxCreateNumericMatrix mxCreateNumericMatrix_730
#define mxCreateLogicalMatrix mxCreateLogicalMatrix_730
#define mxCreateCellMatrix mxCreateCellMatrix_730
#define mxCreateStructMatrix mxCreateStructMatrix_730
#define mxSetField mxSetField_730
#define mxSetCell mxSetCell_730
#define mxGetNumberOfDimensions mxGetNumberOfDimensions_730
#define mxGetDimensions mxGetDimensions_730

/* ---- libmx ---------------------------------------------------------------------------- */
mxArray *mxCreateDoubleScalar(double value);
mxArray *mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity);
mxArray *mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID classid, mxComplexity complexity);
mxArray *mxCreateLogicalMatrix(mwSize m, mwSize n);
mxArray *mxCreateString(const char *text);
mxArray *mxCreateCellMatrix(mwSize m, mwSize n);
mxArray *mxCreateStructMatrix(mwSize m, mwSize n, int nfields, const char **fieldnames);
void mxSetField(mxArray *array, mwIndex index, const char *fieldname, mxArray *value);
void mxSetCell(mxArray *array, mwIndex index, mxArray *value);
double *mxGetPr(const mxArray *array);
void *mxGetData(const mxArray *array);
mxLogical *mxGetLogicals(const mxArray *array);
size_t mxGetM(const mxArray *array);
size_t mxGetN(const mxArray *array);
mwSize mxGetNumberOfDimensions(const mxArray *array);
const mwSize *mxGetDimensions(const mxArray *array);
const char *mxGetClassName(const mxArray *array);
bool mxIsDouble(const mxArray *array);
bool mxIsComplex(const mxArray *array);
bool mxIsSparse(const mxArray *array);

/* ---- libmex --------------------------------------------------------------------------- */
int mexPrintf(const char *format, ...);
void mexErrMsgIdAndTxt(const char *identifier, const char *format, ...);
int mexAtExit(void (*routine)(void));

#ifdef __cplusplus
}
#endif

#endif /* QUINTAREL_WINDOWS_MEX_H */
