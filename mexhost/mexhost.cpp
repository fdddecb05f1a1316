// The host layer over the standard MEX interface: argument checks, errors, result arrays,
// structs, console and unload routine. Nothing here is particular to one host.
#include "mexhost/mexhost.h"

#include <mex.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qt::mexhost {

namespace {

// These three only change the pointer's type: the array is neither copied nor converted, and
// ownership stays as it was. The const overload keeps an input argument read-only.
const mxArray* native(const HostArray* array) { return reinterpret_cast<const mxArray*>(array); }
mxArray* native(HostArray* array) { return reinterpret_cast<mxArray*>(array); }
HostArray* handle(mxArray* array) { return reinterpret_cast<HostArray*>(array); }

// "1x2 double", "1x1 complex double", "3x4 sparse double", "1x1 single": what an argument
// is, for the message of a failed check.
std::string describe(const mxArray* array) {
  std::string text;
  const auto dimensionCount = mxGetNumberOfDimensions(array);
  const auto* dimensions = mxGetDimensions(array);
  // Joins the sizes with "x" for any number of dimensions, so a 2 by 3 by 4 array reads "2x3x4".
  for (decltype(mxGetNumberOfDimensions(array)) k = 0; k < dimensionCount; ++k) {
    if (k > 0) text += 'x';
    text += std::to_string(static_cast<long long>(dimensions[k]));
  }
  if (mxIsComplex(array)) text += " complex";
  if (mxIsSparse(array)) text += " sparse";
  text += ' ';
  text += mxGetClassName(array);
  return text;
}

// Class double, real and dense: the elements are one block of doubles.
bool isRealDenseDouble(const mxArray* array) {
  // The scalar and matrix readers need all three conditions before they take mxGetPr as a plain
  // block with one double per element.
  return mxIsDouble(array) && !mxIsComplex(array) && !mxIsSparse(array);
}

}  // namespace

// Formats in two passes, one to measure and one to write. It only builds the Failure; the error is
// not raised until raise is called.
Failure failureWith(const char* id, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list again;
  // The first vsnprintf uses up its argument list, so the second pass needs a copy taken
  // beforehand.
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  // The length excludes the terminating null, which the second pass puts in the string's own
  // terminator position, hence size() + 1 there. A formatting error gives a negative length and
  // leaves the message empty.
  std::string message(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(message.data(), message.size() + 1, format, again);
  va_end(again);
  return Failure{id, message};
}

void raise(const Failure& failure) {
  // The message is already formatted, so it goes through "%s"; passed as the format itself, a
  // percent sign in it would be taken for a conversion.
  mexErrMsgIdAndTxt(failure.id.c_str(), "%s", failure.message.c_str());
  std::abort();  // the host's error call does not return
}

// Returns nullopt on success. On failure *value is left untouched, and name serves both as the
// error's id and as the argument's name in the message.
std::optional<Failure> readRealScalar(const HostArray* argument, const char* name, double* value) {
  const mxArray* array = native(argument);
  const bool scalar = mxGetNumberOfDimensions(array) == 2 && mxGetM(array) == 1 && mxGetN(array) == 1;
  if (!isRealDenseDouble(array) || !scalar) {
    return failureWith(name, "%s must be a real double scalar; got a %s.", name, describe(array).c_str());
  }
  *value = *mxGetPr(array);
  return std::nullopt;
}

// Fills the view with a pointer into the argument's own elements, without copying, so it must not
// be used after the argument is gone. Empty matrices pass. The limits must not be negative, since
// they are compared as unsigned sizes.
std::optional<Failure> readRealMatrix(const HostArray* argument, const char* name,
                                      std::int32_t maxRows, std::int32_t maxCols, MatrixView* view) {
  const mxArray* array = native(argument);
  // The dimension count needs its own test because mxGetN multiplies all dimensions after the
  // first: a 2x3x4 array would otherwise pass as 2 by 12.
  const bool fits = mxGetNumberOfDimensions(array) == 2 && mxGetM(array) <= static_cast<std::size_t>(maxRows) &&
                    mxGetN(array) <= static_cast<std::size_t>(maxCols);
  if (!isRealDenseDouble(array) || !fits) {
    return failureWith(name, "%s must be a real double matrix of at most %d rows and %d columns; got a %s.",
                       name, static_cast<int>(maxRows), static_cast<int>(maxCols), describe(array).c_str());
  }
  *view = MatrixView{mxGetPr(array), static_cast<std::int32_t>(mxGetM(array)),
                     static_cast<std::int32_t>(mxGetN(array))};
  return std::nullopt;
}

HostArray* createDoubleScalar(double value) { return handle(mxCreateDoubleScalar(value)); }

HostArray* createDoubleMatrix(std::int32_t rows, std::int32_t cols, const double* elements) {
  mxArray* array = mxCreateDoubleMatrix(rows, cols, mxREAL);
  // Multiplied as std::size_t so that the product is not limited to 32 bits.
  const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
  // zero bytes. Otherwise the elements are copied in column order.
  if (count > 0) std::memcpy(mxGetPr(array), elements, count * sizeof(double));
  return handle(array);
}

HostArray* createUint32Scalar(std::uint32_t value) {
  mxArray* array = mxCreateNumericMatrix(1, 1, mxUINT32_CLASS, mxREAL);
  *static_cast<std::uint32_t*>(mxGetData(array)) = value;
  return handle(array);
}

HostArray* createString(const char* text) { return handle(mxCreateString(text)); }

HostArray* createLogicalRow(std::size_t count, bool value) {
  mxArray* array = mxCreateLogicalMatrix(1, count);
  mxLogical* elements = mxGetLogicals(array);
  for (std::size_t k = 0; k < count; ++k) elements[k] = value;
  return handle(array);
}

HostArray* createStringColumn(const std::vector<std::string>& texts) {
  mxArray* cell = mxCreateCellMatrix(texts.size(), 1);
  // Each new string passes to the cell, which frees it with itself. An empty list gives a 0x1
  // cell.
  for (std::size_t k = 0; k < texts.size(); ++k) mxSetCell(cell, k, mxCreateString(texts[k].c_str()));
  return handle(cell);
}

HostArray* createStructColumn(std::size_t rows, const std::vector<const char*>& fieldNames) {
  // A local copy, because the host call takes a non-const array of name pointers.
  std::vector<const char*> names(fieldNames);
  return handle(mxCreateStructMatrix(rows, 1, static_cast<int>(names.size()), names.data()));
}

// The index is zero-based. The struct takes over value, but mxSetField does not free what the
// field held before, so each field is meant to be set once.
void setField(HostArray* structArray, std::size_t index, const char* field, HostArray* value) {
  mxSetField(native(structArray), index, field, native(value));
}

// The host keeps one exit routine per MEX file, so a later call replaces the earlier routine.
void registerAtExit(void (*routine)()) { mexAtExit(routine); }

// Written through "%s" so that percent signs in the text are printed as they are.
void consoleWrite(const char* text) { mexPrintf("%s", text); }

}  // namespace qt::mexhost
