// Small C++ helpers over the variable-size array records of the public interface.
#pragma once

#include <cstdint>

#include "quintarel/quintarel.h"

namespace qt {

inline int32_T numel(const emxArray_real_T* a) {
  int32_T n = 1;
  for (int32_T k = 0; k < a->dimensionCount; ++k) n *= a->size[k];
  return n;
}
inline int32_T rows(const emxArray_real_T* a) { return a->size[0]; }
inline int32_T cols(const emxArray_real_T* a) { return a->dimensionCount > 1 ? a->size[1] : 1; }

// Element (i, j), 0-based, column-major.
inline double& at(emxArray_real_T* a, int32_T i, int32_T j) { return a->data[i + a->size[0] * j]; }
inline double at(const emxArray_real_T* a, int32_T i, int32_T j) {
  return a->data[i + a->size[0] * j];
}

// Sets the extents of a one- or two-dimensional array, keeping the leading elements.
inline void resize1(emxArray_real_T* a, int32_T n) {
  const int32_T old = numel(a);
  a->size[0] = n;
  emxEnsureCapacity_real_T(a, old);
}
inline void resize2(emxArray_real_T* a, int32_T m, int32_T n) {
  const int32_T old = numel(a);
  a->size[0] = m;
  a->size[1] = n;
  emxEnsureCapacity_real_T(a, old);
}
// Resizes and fills every element with value.
inline void fill2(emxArray_real_T* a, int32_T m, int32_T n, double value) {
  resize2(a, m, n);
  const int32_T count = m * n;
  for (int32_T k = 0; k < count; ++k) a->data[k] = value;
}

}  // namespace qt
