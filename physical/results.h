// Cross section, mobility and their standard errors from the kernel calls of a calculation,
// and the kernel inputs and results as JSON (the program's and the Python package's).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "physical/kernel_call.h"
#include "physical/inputs.h"

namespace qt::physical {
// Objects keep their keys in insertion order (argument order, out1 ... out16).
using Json = nlohmann::ordered_json;

// One kernel call of a calculation and the inputs it was made with.
struct CallRecord {
  KernelInputs inputs;
  KernelCall call;
};

struct Estimates {
  std::vector<double> ccsPerRotation;  // angstrom^2, one per rotation (row of out1)
  double ccs = 0;          // the reported cross section (see estimate())
  double ccsStdError = 0;  // NaN where no statistical error is estimated
  double ccsMean = 0;      // arithmetic mean of ccsPerRotation
  double ccsHarmonic = 0;  // harmonic mean of ccsPerRotation (the kernel's mean-mode out9)
  double mobility = 0;     // cm^2/(V s); NaN when the ion mass is unknown
  double mobilityStdError = 0;
  double reducedMobility = 0;  // K * N / N0
  double reducedMobilityStdError = 0;
  double trajectories = 0;     // launched, all rotations
  double stepLimited = 0;      // of them, ended on the step limit of a flight
  double touched = 0;          // of them, touched the ion
  std::vector<int> leftOut;    // 1-based rotations whose result is not finite, left out
};

// The cross section one rotation's row of out1 stands for: out9's formula with that
// rotation's own factor w*z*e*1e4/out1(r, c) in place of out10, c the flow axis of the
// rotation (column 1 with random orientations, the diagonal with the three axis
// orientations). With one rotation it equals out9 bit for bit.
double rotationCrossSection(const KernelInputs& in, const KernelResults& res, int rotation);

// The mobility that goes with a cross section (cm^2/(V s)): out9's formula solved for
// out10, evaluated in the same order (so Omega * K is the closed-form constant).
double mobilityFor(const KernelInputs& in, double crossSection);

// Random orientations: one call per rotation, each with its own seed, so the rotations are
// independent samples: ccs = their arithmetic mean, ccsStdError = sample standard
// deviation / sqrt(rotations) (NaN for one), K = mobilityFor(ccs). Rotations whose cross
// section is not finite are listed in leftOut and do not enter the averages.
// Three axis orientations: one call; ccs = out9 and K = |out10| (the eigenvalue
// statistics), no standard error (three fixed views of the ion, not a random sample).
// densityRatio = N / N0; massKnown false leaves the mobilities NaN.
Estimates estimate(const std::vector<CallRecord>& calls, double densityRatio, bool massKnown);

// What makes an estimate untrustworthy: a cross section that is not a positive number, most
// trajectories ending on the step limit, no contact at all, a standard error as large as the
// cross section (meaningless); some trajectories on the step limit, few contacts, a launch
// region the ion fills sparsely, a standard error above a quarter of the cross section
// (warnings). Each message says what to change.
struct TrustFinding {
  bool meaningless;
  std::string message;
};
std::vector<TrustFinding> trustFindings(const Estimates& est);

// JSON numbers for doubles that round-trip; NaN and infinities as "NaN", "Infinity", "-Infinity".
Json number(double value);
// The 27 inputs by name (DATA_atoms as rows) and the 16 results (out1 as rows).
Json inputsJson(const KernelInputs& in);
Json outputsJson(const KernelResults& res);

// The kernel's console lines of the calls, each once, without line ends: its warnings.
std::vector<std::string> consoleLines(const std::vector<CallRecord>& calls);

}  // namespace qt::physical
