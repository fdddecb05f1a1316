// libmx.dll of the Windows test host: the MX functions Quintarel.mexw64 imports (the names of
// windows/libmx.def), over a plain array record, plus what the host needs to make arguments
// and read results (mex_host.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mex.h"
#include "mex_host.h"

// Implements MATLAB-style arrays in memory, so that the module can be run and its results read
// without MATLAB. The creators and testhost_make go through make, which sizes zeroed storage from
// class and dimensions; the setters then hang child arrays in items, and the getters hand out
// pointers into the record itself. A parent thus owns its children, and testhost_destroy frees the
// whole tree. Misuse caught by a check ends the process through testhost_fault.
struct mxArray_tag {
  mxClassID classId = mxDOUBLE_CLASS;
  bool complex = false;
  bool sparse = false;
  std::vector<mwSize> dims;
  std::vector<unsigned char> bytes;      // the (real) elements
  std::vector<std::string> fieldNames;   // struct
  std::vector<mxArray*> items;           // struct (element-major, field-minor) or cell elements
};

namespace {

// Bytes per element. Cells and structs fall to the default 0, so make gives them no element bytes;
// their content lives in items.
std::size_t elementSize(mxClassID classId) {
  switch (classId) {
    case mxDOUBLE_CLASS: case mxINT64_CLASS: case mxUINT64_CLASS: return 8;
    case mxSINGLE_CLASS: case mxINT32_CLASS: case mxUINT32_CLASS: return 4;
    case mxINT16_CLASS: case mxUINT16_CLASS: case mxCHAR_CLASS: return 2;
    case mxINT8_CLASS: case mxUINT8_CLASS: case mxLOGICAL_CLASS: return 1;
    default: return 0;
  }
}

// Product of the extents: {2, 3} gives 6, and a zero extent gives 0. An empty list would give 1,
// the starting value.
std::size_t countOf(const std::vector<mwSize>& dims) {
  std::size_t n = 1;
  for (mwSize d : dims) n *= d;
  return n;
}

// Common constructor: elements start as zero bytes and cell items as null. Struct items are not
// sized here, because their number also depends on the field names, which mxCreateStructMatrix
// adds afterwards.
mxArray* make(mxClassID classId, std::vector<mwSize> dims) {
  auto* array = new mxArray_tag;
  array->classId = classId;
  array->dims = std::move(dims);
  array->bytes.assign(countOf(array->dims) * elementSize(classId), 0);
  if (classId == mxCELL_CLASS) array->items.assign(countOf(array->dims), nullptr);
  return array;
}

}  // namespace

extern "C" {

// ---- the MX functions of the module ------------------------------------------------------
mxArray* mxCreateDoubleScalar(double value) {
  mxArray* array = make(mxDOUBLE_CLASS, {1, 1});
  std::memcpy(array->bytes.data(), &value, sizeof value);
  return array;
}
mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity) {
  mxArray* array = make(mxDOUBLE_CLASS, {m, n});
  // Complexity is only a flag for mxIsComplex; no storage is set aside for imaginary parts.
  array->complex = complexity == mxCOMPLEX;
  return array;
}
mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID classId, mxComplexity complexity) {
  mxArray* array = make(classId, {m, n});
  array->complex = complexity == mxCOMPLEX;
  return array;
}
mxArray* mxCreateLogicalMatrix(mwSize m, mwSize n) { return make(mxLOGICAL_CLASS, {m, n}); }
mxArray* mxCreateString(const char* text) {
  const std::size_t length = std::strlen(text);
  // "ab" becomes 1 x 2, while empty text becomes 0 x 0 with no bytes at all.
  mxArray* array = make(mxCHAR_CLASS, {length > 0 ? 1u : 0u, length});
  for (std::size_t k = 0; k < length; ++k) {
    // Going through unsigned char keeps bytes above 127 from being sign-extended: 0xE9 becomes
    // 0x00E9, not 0xFFE9.
    const std::uint16_t c = static_cast<unsigned char>(text[k]);
    std::memcpy(array->bytes.data() + 2 * k, &c, 2);
  }
  return array;
}
mxArray* mxCreateCellMatrix(mwSize m, mwSize n) { return make(mxCELL_CLASS, {m, n}); }
mxArray* mxCreateStructMatrix(mwSize m, mwSize n, int nfields, const char** fieldnames) {
  mxArray* array = make(mxSTRUCT_CLASS, {m, n});
  for (int k = 0; k < nfields; ++k) array->fieldNames.emplace_back(fieldnames[k]);
  // One slot per element and field, all null until set. The names must be in place first, since
  // their count enters the size.
  array->items.assign(countOf(array->dims) * array->fieldNames.size(), nullptr);
  return array;
}
void mxSetField(mxArray* array, mwIndex index, const char* fieldname, mxArray* value) {
  for (std::size_t f = 0; f < array->fieldNames.size(); ++f) {
    if (array->fieldNames[f] == fieldname && index < countOf(array->dims)) {
      // The fields of one element lie side by side: with 3 fields, field 1 of element 2 is item 2
      // * 3 + 1 = 7. testhost_field reads with the same formula, so the two must change together.
      array->items[index * array->fieldNames.size() + f] = value;
      return;
    }
  }
  testhost_fault("mxSetField: no field of that name, or index out of range");
}
void mxSetCell(mxArray* array, mwIndex index, mxArray* value) {
  // The store below relies on testhost_fault not returning.
  if (array->classId != mxCELL_CLASS || index >= array->items.size()) testhost_fault("mxSetCell: bad index");
  array->items[index] = value;
}
double* mxGetPr(const mxArray* array) {
  if (array->classId != mxDOUBLE_CLASS) testhost_fault("mxGetPr: not a double array");
  // Empty arrays give null rather than whatever data() returns for an empty vector. The pointer
  // refers to the record's own bytes, so it dies with the array and must not be freed.
  return array->bytes.empty() ? nullptr : reinterpret_cast<double*>(const_cast<unsigned char*>(array->bytes.data()));
}
void* mxGetData(const mxArray* array) {
  return array->bytes.empty() ? nullptr : const_cast<unsigned char*>(array->bytes.data());
}
mxLogical* mxGetLogicals(const mxArray* array) {
  if (array->classId != mxLOGICAL_CLASS) testhost_fault("mxGetLogicals: not a logical array");
  return reinterpret_cast<mxLogical*>(mxGetData(array));
}
size_t mxGetM(const mxArray* array) { return array->dims[0]; }
// Folds all dimensions after the first into one, as MATLAB does: 2 x 3 x 4 gives 12, so that M
// times N remains the element count.
size_t mxGetN(const mxArray* array) {
  std::size_t n = 1;
  for (std::size_t k = 1; k < array->dims.size(); ++k) n *= array->dims[k];
  return n;
}
mwSize mxGetNumberOfDimensions(const mxArray* array) { return array->dims.size(); }
const mwSize* mxGetDimensions(const mxArray* array) { return array->dims.data(); }
const char* mxGetClassName(const mxArray* array) {
  switch (array->classId) {
    case mxCELL_CLASS: return "cell";
    case mxSTRUCT_CLASS: return "struct";
    case mxLOGICAL_CLASS: return "logical";
    case mxCHAR_CLASS: return "char";
    case mxDOUBLE_CLASS: return "double";
    case mxSINGLE_CLASS: return "single";
    case mxINT8_CLASS: return "int8";
    case mxUINT8_CLASS: return "uint8";
    case mxINT16_CLASS: return "int16";
    case mxUINT16_CLASS: return "uint16";
    case mxINT32_CLASS: return "int32";
    case mxUINT32_CLASS: return "uint32";
    case mxINT64_CLASS: return "int64";
    case mxUINT64_CLASS: return "uint64";
    default: return "unknown";
  }
}
bool mxIsDouble(const mxArray* array) { return array->classId == mxDOUBLE_CLASS; }
bool mxIsComplex(const mxArray* array) { return array->complex; }
bool mxIsSparse(const mxArray* array) { return array->sparse; }

// ---- the host's side ------------------------------------------------------------------------
mxArray* testhost_make(int classId, int complex, int sparse, const size_t* dims, int ndims) {
  mxArray* array = make(static_cast<mxClassID>(classId), std::vector<mwSize>(dims, dims + ndims));
  array->complex = complex != 0;
  array->sparse = sparse != 0;
  return array;
}
int testhost_class(const mxArray* array) { return array->classId; }
size_t testhost_count(const mxArray* array) { return countOf(array->dims); }
const mxArray* testhost_field(const mxArray* array, size_t index, const char* name) {
  for (std::size_t f = 0; f < array->fieldNames.size(); ++f) {
    if (array->fieldNames[f] == name) return array->items[index * array->fieldNames.size() + f];
  }
  // An unknown name gives null here, where mxSetField faults; a field that was never set also
  // reads as null.
  return nullptr;
}
void testhost_destroy(mxArray* array) {
  if (array == nullptr) return;
  // Children go first, and unset slots pass through as null. An array placed under two parents
  // would be deleted twice, so give each child one parent only.
  for (mxArray* item : array->items) testhost_destroy(item);
  delete array;
}

}  // extern "C"

extern "C" void testhost_fault(const char* what) {
  std::fprintf(stderr, "test host: %s\n", what);
  std::fflush(stderr);
  // Exit code 3 differs from an ordinary failure code of 1. The callers' checks count on control
  // not coming back.
  std::exit(3);
}
