// The 27 kernel inputs by name, the atom table they carry, and the 16 results of one call,
// as the library holds them (independent of the host-array records).
#pragma once

#include <array>
#include <string>
#include <vector>

#include "quintarel/quintarel.h"

namespace qt::physical {

inline constexpr int kInputCount = QUINTAREL_INPUT_COUNT;
inline constexpr int kOutputCount = 16;
inline constexpr int kMaxTableRows = 150000;
inline constexpr int kMaxTableColumns = 7;

// Positions (0-based) of the inputs in the kernel's argument order.
enum Input : int {
#define QUINTAREL_ENUM_(name, unit, meaning) name,
  QUINTAREL_INPUTS(QUINTAREL_ENUM_, QUINTAREL_ENUM_)
#undef QUINTAREL_ENUM_
};
static_assert(RezuvoVE + 1 == kInputCount);

// Names in argument order; entry DATA_atoms names the table.
inline constexpr std::array<const char*, kInputCount> kInputNames = {
#define QUINTAREL_NAME_(name, unit, meaning) #name,
    QUINTAREL_INPUTS(QUINTAREL_NAME_, QUINTAREL_NAME_)
#undef QUINTAREL_NAME_
};

// The atom table, column-major as the kernel reads it.
struct AtomTable {
  int rows = 0;
  int cols = 0;
  std::vector<double> data;  // element (i, j) at data[i + rows * j]
  double at(int i, int j) const { return data[static_cast<std::size_t>(i) + static_cast<std::size_t>(rows) * j]; }
};

using KernelScalars = std::array<double, kInputCount>;  // by argument position; DATA_atoms unused

struct KernelInputs {
  KernelScalars scalar{};  // entry DATA_atoms unused
  AtomTable atoms;
  double& operator[](Input i) { return scalar[i]; }
  double operator[](Input i) const { return scalar[i]; }
};

// The named interface's record of the inputs; its table points into atoms.
QuintarelInputs namedInputs(const KernelScalars& scalars, const AtomTable& atoms);

// Trajectory counts of one rotation, from the library beside the 16 results (no result
// depends on them).
struct RotationCounts {
  double launched = 0;
  double stepLimited = 0;  // ended on the step limit of a flight: their transfer is lost
  double touched = 0;      // touched the ion at least once
};

struct KernelResults {
  int rotations = 0;             // rows of out1
  std::vector<double> out1;      // rotations x 3, column-major
  std::array<double, kOutputCount + 1> out{};  // out[k] = outk for k = 2..16 (13-15 unused)
  std::vector<RotationCounts> counts;  // one per rotation
  double out1At(int r, int c) const { return out1[static_cast<std::size_t>(r) + static_cast<std::size_t>(rotations) * c]; }
};

}  // namespace qt::physical
