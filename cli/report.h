// Cross section, mobility and their standard errors from one kernel call, and the ways the
// program prints them (human summary, per-rotation table, JSON).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/kernel_call.h"
#include "cli/kernel_inputs.h"

namespace qt::cli {
// Objects keep their keys in insertion order (argument order, out1 ... out16).
using Json = nlohmann::ordered_json;
}  // namespace qt::cli

namespace qt::cli {

struct Estimates {
  std::vector<double> ccsPerRotation;  // angstrom^2, one per row of out1
  double ccs = 0;        // out9: the kernel's value (harmonic mean of the rotations in mean mode)
  double ccsMean = 0;    // arithmetic mean of ccsPerRotation
  double ccsStdError = 0;  // sample standard deviation of ccsPerRotation / sqrt(rotations); NaN for one
  double mobility = 0;     // |out10|, cm^2/(V s); NaN when the ion mass is unknown
  double mobilityStdError = 0;
  double reducedMobility = 0;  // K * N / N0
  double reducedMobilityStdError = 0;
};

// The cross section one rotation's row stands for: out9's formula with that rotation's own
// factor w*z*e*1e4/out1(r, c) in place of out10, c the flow axis of the rotation (column 1
// with random orientations, the diagonal with the three axis orientations). With one
// rotation it equals out9 bit for bit.
double rotationCrossSection(const KernelInputs& in, const KernelResults& res, int rotation);

// densityRatio = N / N0; massKnown false leaves the mobilities NaN.
Estimates estimate(const KernelInputs& in, const KernelResults& res, double densityRatio, bool massKnown);

// JSON numbers for doubles that round-trip; NaN and infinities as "NaN", "Infinity", "-Infinity".
Json number(double value);
// The 27 inputs by name (DATA_atoms as rows) and the 16 results (out1 as rows).
Json inputsJson(const KernelInputs& in);
Json outputsJson(const KernelResults& res);

}  // namespace qt::cli
