// quintarel_calculate: the second entry for Octave/MATLAB, under quintarel_ccs.m. It runs the
// physical calculation of the library (physical/calculation.h), the program's and the Python
// package's, and returns the results as doubles (exact: Octave's jsondecode does not always
// round to the nearest double) and the program's JSON document as text:
//
//   [values, json] = quintarel_calculate(source, options)
//     source    a file name, or a struct with coords (n x 3) and optionally elements (cell
//               of symbols), radii (n values), charges (n values)
//     options   a struct of the name-value options of quintarel_ccs (empty fields: defaults)
//
// Errors are raised with the identifiers "Quintarel:invalidInput", the kernel's own
// ("Quintarel:interrupted" after Ctrl-C), and so on.
#include <mex.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "io/elements.h"
#include "io/input_error.h"
#include "io/structure.h"
#include "mexhost/mexhost.h"
#include "physical/calculation.h"

namespace {

using namespace qt::physical;

constexpr const char* kVersion = "0.1.0";

// Thrown as a C++ exception from the helpers below and turned into a host error only in
// mexFunction, so that the vectors, strings and scope guards on the way are destroyed by normal
// unwinding.
struct Failure {
  std::string id;
  std::string message;
};

[[noreturn]] void refuse(const std::string& message) { throw Failure{"Quintarel:invalidInput", message}; }

// Copies the host's characters into a std::string, so the caller owns nothing of the host's. The
// buffer from mxArrayToString belongs to the caller and is freed here; a null result gives an
// empty string.
std::string text(const mxArray* value, const char* what) {
  if (!mxIsChar(value)) refuse(std::string(what) + " must be text");
  char* chars = mxArrayToString(value);
  std::string out = chars != nullptr ? chars : "";
  mxFree(chars);
  return out;
}

// Copies a real, dense double array of count * columns values in the host's column-major order.
// Only the total is compared, so a row and a column of n values both pass; a caller that needs a
// certain shape checks it first.
std::vector<double> numbers(const mxArray* value, const char* what, std::size_t count, std::size_t columns = 1) {
  // The class is tested before the data pointer is used: the elements of a single, integer or
  // sparse array do not form a full block of count * columns doubles.
  if (!mxIsDouble(value) || mxIsComplex(value) || mxIsSparse(value)) refuse(std::string(what) + " must be real doubles");
  if (mxGetNumberOfElements(value) != count * columns) {
    refuse(std::string(what) + " must hold " + std::to_string(count * columns) + " values");
  }
  const double* data = mxGetPr(value);
  return std::vector<double>(data, data + count * columns);
}

// The ion of a struct source: coordinates (column-major n x 3) and what else it gives.
qt::io::Structure structureOf(const mxArray* source) {
  // Works on the first element of the struct array. The number of dimensions is tested as well as
  // mxGetN, because mxGetN multiplies all dimensions after the first: an n x 1 x 3 array would
  // also report 3 columns.
  const mxArray* coords = mxGetField(source, 0, "coords");
  if (coords == nullptr || mxGetNumberOfDimensions(coords) != 2 || mxGetN(coords) != 3) {
    refuse("the atoms need coords, an n x 3 array");
  }
  const std::size_t n = mxGetM(coords);
  // The atom count is bounded before anything is copied, and n then fixes the length required of
  // elements, radii and charges.
  if (n < 1 || n > qt::io::kMaxAtoms) refuse("the ion needs from 1 to " + std::to_string(qt::io::kMaxAtoms) + " atoms");
  const std::vector<double> xyz = numbers(coords, "coords", n, 3);
  const mxArray* elements = mxGetField(source, 0, "elements");
  const mxArray* radii = mxGetField(source, 0, "radii");
  const mxArray* charges = mxGetField(source, 0, "charges");
  // An empty field counts as an absent one, so a caller can pass [] for what it does not know. The
  // tests below then need only compare with null.
  if (elements != nullptr && mxIsEmpty(elements)) elements = nullptr;
  if (radii != nullptr && mxIsEmpty(radii)) radii = nullptr;
  if (charges != nullptr && mxIsEmpty(charges)) charges = nullptr;
  if (elements == nullptr && radii == nullptr) refuse("the atoms need elements or radii (or both)");
  const std::vector<double> r = radii != nullptr ? numbers(radii, "radii", n) : std::vector<double>();
  const std::vector<double> q = charges != nullptr ? numbers(charges, "charges", n) : std::vector<double>();
  if (elements != nullptr && (!mxIsCell(elements) || mxGetNumberOfElements(elements) != n)) {
    refuse("elements must be a cell array of " + std::to_string(n) + " element symbols");
  }

  qt::io::Structure s;
  s.path = "<atoms>";
  // With elements the atoms are labelled as an Xyz structure, even when radii are given too; with
  // radii alone they are labelled as a Table.
  s.format = elements != nullptr ? qt::io::Format::Xyz : qt::io::Format::Table;
  s.hasRadii = radii != nullptr;
  s.hasCharges = charges != nullptr;
  s.sets.resize(1);
  for (std::size_t i = 0; i < n; ++i) {
    qt::io::Atom atom;
    if (elements != nullptr) {
      // The label keeps the symbol as the caller wrote it, while atom.element takes the spelling
      // of the element table. Messages count atoms from 1.
      const std::string symbol = text(mxGetCell(elements, i), "each element");
      const qt::io::Element* element = qt::io::findElement(symbol);
      if (element == nullptr) refuse("unknown element '" + symbol + "' (atom " + std::to_string(i + 1) + ")");
      atom.element = element->symbol;
      atom.label = symbol;
    } else {
      atom.label = "atom " + std::to_string(i + 1);
    }
    // Column-major storage puts all x first, then all y, then all z. For n = 3 the second atom (i
    // = 1) takes entries 1, 4 and 7.
    atom.x = xyz[i];
    atom.y = xyz[i + n];
    atom.z = xyz[i + 2 * n];
    if (!std::isfinite(atom.x) || !std::isfinite(atom.y) || !std::isfinite(atom.z)) {
      refuse("atom " + std::to_string(i + 1) + " has a non-finite coordinate");
    }
    // NaN stands for a value that was not given; hasRadii and hasCharges say the same for the
    // whole structure.
    atom.radius = radii != nullptr ? r[i] : std::numeric_limits<double>::quiet_NaN();
    // Written as a negated comparison so that a NaN radius, which fails every comparison, is
    // refused along with zero, negative and infinite ones.
    if (radii != nullptr && !(r[i] > 0.0 && std::isfinite(r[i]))) refuse("atom " + std::to_string(i + 1) + " needs a positive radius");
    atom.charge = charges != nullptr ? q[i] : std::numeric_limits<double>::quiet_NaN();
    atom.line = static_cast<int>(i) + 1;
    s.sets[0].atoms.push_back(std::move(atom));
  }
  return s;
}

// Field `key` of the options struct; unset when absent or empty.
const mxArray* option(const mxArray* options, const char* key) {
  const mxArray* value = mxGetField(options, 0, key);
  return value != nullptr && !mxIsEmpty(value) ? value : nullptr;
}

// Reads a 1 x 1 option. Logicals are accepted beside doubles so that true and false work for the
// switches read through flag; an absent or empty field gives no value, and any other type or size
// is refused.
std::optional<double> optionalNumber(const mxArray* options, const char* key) {
  const mxArray* value = option(options, key);
  if (value == nullptr) return std::nullopt;
  if (!(mxIsDouble(value) || mxIsLogical(value)) || mxIsComplex(value) || mxGetNumberOfElements(value) != 1) {
    refuse(std::string(key) + " must be a real number");
  }
  return mxGetScalar(value);
}

std::optional<std::string> optionalText(const mxArray* options, const char* key) {
  const mxArray* value = option(options, key);
  if (value == nullptr) return std::nullopt;
  return text(value, key);
}

// An unset switch is off; any non-zero value turns it on.
bool flag(const mxArray* options, const char* key) { return optionalNumber(options, key).value_or(0.0) != 0.0; }

// Turns the options struct into a Request. Options that are not set keep the defaults Request is
// built with, except where a default is written here, such as seed 1. Contradictory options are
// refused here, before the model is chosen.
Request requestOf(const mxArray* o) {
  Request r;
  r.physics.gas = optionalText(o, "gas").value_or(r.physics.gas);
  r.physics.temperature = optionalNumber(o, "temperature").value_or(r.physics.temperature);
  r.physics.pressure = optionalNumber(o, "pressure").value_or(r.physics.pressure);
  r.physics.rotations = optionalNumber(o, "rotations");
  r.physics.trajectories = optionalNumber(o, "trajectories");
  r.physics.seed = optionalNumber(o, "seed").value_or(1.0);
  // Charge and mass are stored twice, in the physics settings and in the ion's description; both
  // copies must come from the same option.
  r.physics.charge = r.ion.charge = optionalNumber(o, "charge");
  r.physics.ionMass = r.ion.ionMass = optionalNumber(o, "ion_mass");
  r.physics.axes = flag(o, "axes");
  r.partialCharges = flag(o, "partial_charges");
  r.modelName = optionalText(o, "model").value_or("");
  if (const auto threads = optionalNumber(o, "threads")) {
    // The range test comes first and is negated, so NaN is refused and the cast to int is always
    // in range. 2.5 is refused because trunc gives 2.
    if (!(*threads >= 1.0 && *threads <= 4096.0) || std::trunc(*threads) != *threads) refuse("threads must be a whole number from 1");
    r.threads = static_cast<int>(*threads);
  }
  // As the program: a target, or a fixed count of rotations, else the default target.
  if (const mxArray* target = option(o, "target_error")) {
    // Text goes through parseTargetError; a plain number is an absolute error, which the false
    // marks. The dereference always finds a value: option has just returned a non-empty field, and
    // optionalNumber either gives its number or throws.
    r.target = mxIsChar(target) ? parseTargetError(text(target, "target_error"))
                                : TargetError{*optionalNumber(o, "target_error"), false};  // A^2
    if (!(r.target->value > 0.0) || !std::isfinite(r.target->value)) refuse("target_error must be a positive error");
    if (r.physics.rotations) refuse("target_error: contradicts rotations (a fixed count)");
    if (r.physics.axes) refuse("target_error: needs random orientations, not axes");
  } else if (!r.physics.rotations && !r.physics.axes) {
    // Without a target, a rotation count or axes, the default relative target applies. A fixed
    // count or axes leaves the target unset.
    r.target = TargetError{kDefaultTargetRelative, true};
  }
  if (const auto most = optionalNumber(o, "max_rotations")) {
    // The upper bound is the largest int, so the cast below cannot overflow.
    if (!(*most >= 2.0 && *most <= 2147483647.0) || std::trunc(*most) != *most) refuse("max_rotations must be a whole number from 2");
    r.maxRotations = static_cast<int>(*most);
  }
  return r;
}

// The calling thread's OpenMP thread count for one calculation.
struct ThreadScope {
  // Read before the constructor's body changes the count, so the destructor can put the caller's
  // setting back, also when the calculation throws. The setting would otherwise outlast this call
  // in the host's process.
  int saved = omp_get_max_threads();
  // A count of 0 or less leaves the current setting as it is.
  explicit ThreadScope(int threads) {
    if (threads > 0) omp_set_num_threads(threads);
  }
  ~ThreadScope() { omp_set_num_threads(saved); }
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;
};

// The host's Ctrl-C stops the kernel at its next poll, as in the Quintarel module. The
// kernel's console stays the library's (the calls run on several threads; the host's console
// is for its own thread): its lines come back in the document, and quintarel_ccs shows them.
struct HostHooks {
  HostHooks() {
    qt::host::installHostHooks(qt::host::HostHooks{qt::mexhost::interruptFlag(), &qt::mexhost::interruptRequested, nullptr});
  }
  // Runs on every way out of the scope, a thrown failure included, so the hooks do not stay
  // installed after the run.
  ~HostHooks() { qt::host::removeHostHooks(); }
  HostHooks(const HostHooks&) = delete;
  HostHooks& operator=(const HostHooks&) = delete;
};

// Holds plain C++ values only; the host's arrays are made from it after the whole calculation has
// succeeded.
struct Outcome {
  Estimates est;
  double trajectoriesPerRotation = 0;
  double seed = 0;
  std::string model;
  std::optional<bool> targetReached;
  std::string document;
};

// Builds the 1 x 1 result struct. Each mxSetField hands the new array over to the struct, so none
// is freed here. The names used below must match the list of fields.
mxArray* valuesOf(const Outcome& o) {
  const char* fields[] = {"ccs", "ccs_error", "K", "K_error", "K0", "K0_error", "ccs_per_rotation", "rotations",
                          "trajectories", "trajectories_per_rotation", "seed", "model", "target_reached"};
  mxArray* v = mxCreateStructMatrix(1, 1, sizeof fields / sizeof fields[0], fields);
  mxSetField(v, 0, "ccs", mxCreateDoubleScalar(o.est.ccs));
  mxSetField(v, 0, "ccs_error", mxCreateDoubleScalar(o.est.ccsStdError));
  mxSetField(v, 0, "K", mxCreateDoubleScalar(o.est.mobility));
  mxSetField(v, 0, "K_error", mxCreateDoubleScalar(o.est.mobilityStdError));
  mxSetField(v, 0, "K0", mxCreateDoubleScalar(o.est.reducedMobility));
  mxSetField(v, 0, "K0_error", mxCreateDoubleScalar(o.est.reducedMobilityStdError));
  mxArray* perRotation = mxCreateDoubleMatrix(o.est.ccsPerRotation.size(), 1, mxREAL);
  std::copy(o.est.ccsPerRotation.begin(), o.est.ccsPerRotation.end(), mxGetPr(perRotation));
  mxSetField(v, 0, "ccs_per_rotation", perRotation);
  // Counted from the results rather than read from the inputs, where n_rotations holds only the
  // upper bound when a stopping rule is in use.
  mxSetField(v, 0, "rotations", mxCreateDoubleScalar(static_cast<double>(o.est.ccsPerRotation.size())));
  mxSetField(v, 0, "trajectories", mxCreateDoubleScalar(o.est.trajectories));
  mxSetField(v, 0, "trajectories_per_rotation", mxCreateDoubleScalar(o.trajectoriesPerRotation));
  mxSetField(v, 0, "seed", mxCreateDoubleScalar(o.seed));
  mxSetField(v, 0, "model", mxCreateString(o.model.c_str()));
  // [] without a target, else true or false.
  mxSetField(v, 0, "target_reached", o.targetReached ? mxCreateLogicalScalar(*o.targetReached) : mxCreateDoubleMatrix(0, 0, mxREAL));
  return v;
}

// Runs one calculation from start to end: read the ion, build the request, choose and apply the
// model, run the kernel, gather the document. Refusals leave as exceptions, and no host array is
// created here.
Outcome calculate(int nrhs, const mxArray* prhs[]) {
  if (nrhs != 2 || !mxIsStruct(prhs[1])) refuse("quintarel_calculate takes a source and a struct of options (use quintarel_ccs)");
  const mxArray* options = prhs[1];

  qt::io::Structure structure;
  std::string file;
  int set = 1;
  int setsInFile = 1;
  // The options format and set are read only for a file; a struct source always holds a single
  // set. Without a format, the file's path decides it.
  if (mxIsChar(prhs[0])) {
    file = text(prhs[0], "the file name");
    const std::optional<std::string> format = optionalText(options, "format");
    structure = qt::io::readStructure(file, format ? qt::io::parseFormat(*format) : qt::io::formatFromPath(file));
    setsInFile = static_cast<int>(structure.sets.size());
    set = static_cast<int>(optionalNumber(options, "set").value_or(1.0));
    if (set < 1 || set > setsInFile) {
      refuse(file + ": set " + std::to_string(set) + " does not exist (the file holds " + std::to_string(setsInFile) + " coordinate set(s))");
    }
  } else if (mxIsStruct(prhs[0])) {
    structure = structureOf(prhs[0]);
  } else {
    refuse("the atoms must be a file name or a struct (quintarel_ccs takes a matrix too)");
  }

  Request request = requestOf(options);
  Model model;
  try {
    // A failed model choice is passed on as a refusal, which gives it the identifier for invalid
    // input.
    model = chooseModel(request);
  } catch (const ModelChoiceError& e) {
    refuse(e.what());
  }
  // The model is applied before the settings are checked, so the check sees the request as the
  // calculation will use it.
  applyModel(model, request);
  validateSettings(request.physics);
  // Sets are numbered from 1 for the user and from 0 in the library: set 2 is passed as index 1,
  // while calculation.set keeps the 2.
  Calculation calculation = prepareCalculation(request, structure, static_cast<std::size_t>(set - 1));
  calculation.set = set;
  const std::optional<StoppingRule> rule = stoppingRule(request);
  if (rule) calculation.inputs[n_rotations] = rule->maxRotations;  // the bound; the rule stops earlier
  // Stays in force until the function returns. The count read on the next line is therefore the
  // one the run uses by default, and it goes into the document.
  const ThreadScope threads(request.threads);
  const int threadCount = omp_get_max_threads();
  {
    // Declared outside the try block, so the hooks are still installed while the handler runs and
    // are removed once the block is left.
    HostHooks hooks;
    try {
      runCalculation(calculation, {}, rule);
    } catch (const KernelError& error) {
      // The pending request is taken off the host before the failure travels on; otherwise the
      // host would act on the same Ctrl-C again after the module's error. This runs on the host's
      // thread, as the call requires.
      if (error.id == kInterruptedId) qt::mexhost::acknowledgeInterrupt();
      throw Failure{error.id, error.message};
    }
  }
  Json j = Json::object();
  j["program"] = {{"name", "quintarel"}, {"version", kVersion}};
  // An empty file name marks a struct source, for which file and format are null in the document.
  j["file"] = file.empty() ? Json(nullptr) : Json(file);
  j["format"] = file.empty() ? Json(nullptr) : Json(qt::io::formatName(structure.format));
  j["sets_in_file"] = setsInFile;
  j["model"] = modelJson(model);
  j["settings"] = settingsJson(request, model);
  j["runs"] = Json::array({runJson(calculation, threadCount)});
  std::optional<bool> reached;
  // Stays unset when the calculation carries no convergence record; valuesOf then returns [].
  if (calculation.convergence) reached = calculation.convergence->reached();
  return {calculation.est, calculation.inputs[N_total], calculation.inputs[seedn], model.name, reached, j.dump()};
}

}  // namespace

// Handlers only copy the error into failure; it is raised after the try block, when outcome and
// everything calculate made have been destroyed. The host's error call does not return.
extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  // Every C++ object is gone before the host's error mechanism leaves the function.
  Failure failure;
  try {
    if (nlhs > 2) refuse("quintarel_calculate gives two results");
    const Outcome outcome = calculate(nrhs, prhs);
    // Set even when the caller asks for no result: the MEX interface provides this first slot at
    // nlhs = 0 too, and the host shows it as ans.
    plhs[0] = valuesOf(outcome);
    if (nlhs == 2) plhs[1] = mxCreateString(outcome.document.c_str());
    return;
  } catch (const Failure& f) {
    failure = f;
  } catch (const qt::io::InputError& e) {
    failure = {"Quintarel:invalidInput", e.what()};
  } catch (const std::bad_alloc&) {
    failure = {"Quintarel:outOfMemory", "out of memory"};
  }
  // Plain arrays need no destructor, so the text can be handed to a call that never returns.
  // Longer text is cut to 127 and 1023 characters and still ends in a null.
  char id[128], message[1024];
  std::snprintf(id, sizeof id, "%s", failure.id.c_str());
  std::snprintf(message, sizeof message, "%s", failure.message.c_str());
  failure = {};
  // The message is passed as an argument, not as the format, so a percent sign in a file name or
  // symbol is printed as it stands.
  mexErrMsgIdAndTxt(id, "%s", message);
}
