// The 27 kernel inputs and the result references, as the kernel call receives them.
#pragma once

#include <vector>

#include "quintarel/quintarel.h"

namespace qt {

struct RotationTally;

struct KernelParams {
#define QUINTAREL_PARAM_(name, unit, meaning) double name;
#define QUINTAREL_TABLE_PARAM_(name, unit, meaning) const emxArray_real_T* name;
  QUINTAREL_INPUTS(QUINTAREL_PARAM_, QUINTAREL_TABLE_PARAM_)
#undef QUINTAREL_PARAM_
#undef QUINTAREL_TABLE_PARAM_
};

// RezuvoVE selects the orientations: 0 the three axis orientations with the eigenvalue
// statistics, anything else (NaN too) random orientations with the mean statistics.
inline bool randomOrientations(const KernelParams& params) { return params.RezuvoVE != 0.0; }

// Scalar results written at the end of a call (out7 also during it), and out1.
struct KernelOutputs {
  emxArray_real_T* out1;
  double* out2;
  double* out3;
  double* out4;
  double* out6;
  double* out7;
  double* out8;
  double* out9;
  double* out10;
  double* out11;
  double* out12;
  double* out16;
  // When given, receives the trajectory counts of every rotation, in order (no result
  // depends on them).
  std::vector<RotationTally>* tallies = nullptr;
};

}  // namespace qt
