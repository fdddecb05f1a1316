// One physical calculation as the program, the Python package and the Octave function run
// it: the user's request (gas, temperature, pressure, sampling, the model and what is given
// over it), the model's values applied, one coordinate set made into the kernel inputs, the
// independent rotations run and the estimates formed, and the whole as JSON.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/structure.h"
#include "physical/ion.h"
#include "physical/model.h"
#include "physical/physics.h"
#include "physical/results.h"
#include "physical/rotations.h"
#include "physical/target_error.h"

namespace qt::physical {

struct Request {
  PhysicalSettings physics;
  IonOptions ion;
  std::string radiiFile;  // where ion.radii came from (reported only)
  // The model and what the user gives over it; unset values come from the model.
  std::string modelName;  // a name or a file; empty: the gas's default
  bool fileRadii = false;
  bool partialCharges = false;
  std::optional<double> diffuseFraction, launchEnergy, deltatenhance;
  std::optional<std::string> reflection, reemission;
  std::string reflectionInUse;  // after the model is applied
  int threads = 0;              // reported only; 0: OpenMP's choice
  // Rotations until the CCS's standard error reaches this (physical/target_error.h); unset:
  // physics.rotations of them.
  std::optional<TargetError> target;
  int maxRotations = kTargetMaxRotations;
};

// The request's stopping rule, where it has a target.
std::optional<StoppingRule> stoppingRule(const Request& request);

// An unknown model name, or a model for another gas than the request's.
struct ModelChoiceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The request's model. A file's faults are io::InputError; a name that names no model or a
// model for another gas, ModelChoiceError "--model: ...".
Model chooseModel(const Request& request);

// Puts the model's values into the request where the user gave none.
void applyModel(const Model& model, Request& request);

// One coordinate set's calculation.
struct Calculation {
  int set = 1;  // the set's number in the file (1-based)
  Ion ion;
  GasState gas;
  KernelInputs inputs;  // as made from the settings; the calls differ in seedn, n_rotations
  std::vector<CallRecord> calls;
  Estimates est;
  std::optional<Convergence> convergence;  // how the stopping rule ended it, where there is one
  // Elapsed time of the calls: they run several at once, so not the sum of their times.
  double elapsed = 0.0;
  double wallSeconds() const { return elapsed; }
};

// The ion of set `setIndex` (0-based) of the structure, the gas and the kernel inputs, for a
// request the model has been applied to. Throws io::InputError.
Calculation prepareCalculation(const Request& request, const io::Structure& structure, std::size_t setIndex);

// Runs the calls (physical/rotations.h), until the rule ends them where one is given (set
// inputs[n_rotations] to its maximum first), and forms the estimates. Throws KernelError.
void runCalculation(Calculation& calculation, const RunHooks& hooks = {}, const std::optional<StoppingRule>& rule = std::nullopt);
// The estimates and calls of the calculation from the folded calls.
void finishCalculation(Calculation& calculation, const RotationAccumulator& done, double elapsedSeconds);

// The JSON the program prints with --json: the model, the settings in use (null where a rule
// decides) and one set's run.
Json modelJson(const Model& model);
Json settingsJson(const Request& request, const Model& model);
Json runJson(const Calculation& calculation, int threads);

}  // namespace qt::physical
