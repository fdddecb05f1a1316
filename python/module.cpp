// quintarel._quintarel: the Python binding of the physical calculation (physical/) and of
// the raw kernel call. The calculation runs without the GIL; Ctrl-C on the main thread asks
// the kernel to stop at its next poll and surfaces as KeyboardInterrupt.
#include <omp.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <csignal>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "io/elements.h"
#include "io/input_error.h"
#include "io/structure.h"
#include "physical/calculation.h"
#include "quintarel/quintarel.h"

namespace py = pybind11;
using namespace qt::physical;

namespace {

constexpr const char* kVersion = "0.1.0";

// ---- exceptions -------------------------------------------------------------------------
// Made once at import and kept for the life of the process (never released at exit).
PyObject* g_kernelError = nullptr;  // quintarel.KernelError
PyObject* g_inputError = nullptr;   // quintarel.InputError

// Builds the exception object by hand so that it can carry identifier and message as attributes
// beside the combined text "message (id)". Needs the GIL, so callers come here only after their
// GIL release has ended.
[[noreturn]] void raiseKernelError(const std::string& id, const std::string& message) {
  py::object error = py::reinterpret_borrow<py::object>(g_kernelError)(message + " (" + id + ")");
  error.attr("identifier") = id;
  error.attr("message") = message;
  PyErr_SetObject(g_kernelError, error.ptr());
  throw py::error_already_set();
}

// Needs the GIL. Being noreturn, it lets a function such as readFile end in a catch block without
// returning a value.
[[noreturn]] void raiseInputError(const std::string& message) {
  PyErr_SetString(g_inputError, message.c_str());
  throw py::error_already_set();
}

// ---- Ctrl-C -----------------------------------------------------------------------------
// While a calculation runs on the main thread, SIGINT asks the kernel to stop and is passed
// on to the handler it replaced (Python's, which notes the signal for KeyboardInterrupt).
struct sigaction g_previous {};

// Runs in signal context, so it only sets the kernel's request and hands the signal on. SA_SIGINFO
// in the saved flags tells which of the two handler fields is valid. SIG_DFL and SIG_IGN are
// markers, not functions, and must not be called; with either of them the signal does no more than
// request the interrupt.
extern "C" void onInterrupt(int signal, siginfo_t* info, void* context) {
  Quintarel_requestInterrupt();
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction != nullptr) g_previous.sa_sigaction(signal, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN && g_previous.sa_handler != nullptr) {
    g_previous.sa_handler(signal);
  }
}

// Installs onInterrupt for its lifetime and puts the replaced handler back at the end. It must be
// created before the GIL is released, since its constructor calls into Python, and must enclose
// the whole kernel run.
class InterruptScope {
 public:
  // Call with the GIL held.
  InterruptScope() {
    const py::object threading = py::module_::import("threading");
    // Python runs its signal handlers on the main thread only. On any other thread the scope stays
    // inactive, and the destructor then touches neither the handler nor the interrupt request.
    active_ = threading.attr("current_thread")().is(threading.attr("main_thread")());
    if (!active_) return;
    struct sigaction action {};
    action.sa_sigaction = onInterrupt;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    // The old handler goes to g_previous, where onInterrupt reads it to pass the signal on and the
    // destructor reads it to restore it.
    sigaction(SIGINT, &action, &g_previous);
  }
  ~InterruptScope() {
    if (!active_) return;
    sigaction(SIGINT, &g_previous, nullptr);
    Quintarel_clearInterrupt();  // a request that arrived after the last call ended
  }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  bool active_ = false;
};

// After an interrupted calculation (GIL held): KeyboardInterrupt, Python's own if it noted
// the signal.
[[noreturn]] void raiseInterrupt() {
  // Runs Python's pending handlers; for a Ctrl-C the default one sets KeyboardInterrupt. If
  // nothing is pending, as after a call of interrupt() or on a thread other than the main one, the
  // exception is set explicitly below.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  throw py::error_already_set();
}

// The calling thread's OpenMP thread count for the duration of a calculation.
class ThreadScope {
 public:
  // The old count is saved before anything can throw, and a bad value throws before the count is
  // changed, so a failed construction leaves the setting as it was. The throw is a Python error
  // and needs the GIL.
  explicit ThreadScope(std::optional<int> threads) : saved_(omp_get_max_threads()) {
    if (threads) {
      if (*threads < 1) throw py::value_error("threads: must be 1 or more");
      omp_set_num_threads(*threads);
    }
    // Read back after the change, so used() gives the count in force whether or not the caller
    // asked for one.
    used_ = omp_get_max_threads();
  }
  ~ThreadScope() { omp_set_num_threads(saved_); }
  int used() const { return used_; }
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

 private:
  int saved_;
  int used_;
};

// ---- JSON to Python -----------------------------------------------------------------------
py::object toPython(const Json& j) { return py::module_::import("json").attr("loads")(j.dump()); }

// ---- the ion ------------------------------------------------------------------------------
// One coordinate set with what its source tells (elements, radii, charges).
struct PyIon {
  qt::io::Structure structure;  // holds this set only
  std::string origin;           // the file, or "" for arrays
  int set = 1;                  // in the file
  int setsInFile = 1;
};

// Copies the whole structure first and then cuts it to one set, so that the format and the flags
// for radii and charges come along. The index is 0-based and the stored set number 1-based: index
// 2 of a five-set file becomes set 3 of 5.
PyIon ionOfSet(const qt::io::Structure& s, std::size_t index, const std::string& path) {
  PyIon ion;
  ion.structure = s;
  ion.structure.sets = {s.sets.at(index)};
  ion.origin = path;
  ion.set = static_cast<int>(index) + 1;
  ion.setsInFile = static_cast<int>(s.sets.size());
  return ion;
}

// Without an explicit format the path decides. A reader's InputError is turned into the Python
// exception here, so both callers get either a structure or a raised error.
qt::io::Structure readFile(const std::string& path, const std::optional<std::string>& format) {
  try {
    return qt::io::readStructure(path, format ? qt::io::parseFormat(*format) : qt::io::formatFromPath(path));
  } catch (const qt::io::InputError& e) {
    raiseInputError(e.what());
  }
}

PyIon ionFromFile(const std::string& path, const std::optional<std::string>& format, int set) {
  const qt::io::Structure s = readFile(path, format);
  // Sets are counted from 1 on the Python side. The check has to come before the subtraction
  // below, where set 0 would wrap to a huge index.
  if (set < 1 || set > static_cast<int>(s.sets.size())) {
    raiseInputError(path + ": set " + std::to_string(set) + " does not exist (the file holds " +
                    std::to_string(s.sets.size()) + " coordinate set(s))");
  }
  return ionOfSet(s, static_cast<std::size_t>(set - 1), path);
}

// Parses the file once and splits it into one ion per set, in file order. A structure without sets
// gives an empty list.
std::vector<PyIon> ionsFromFile(const std::string& path, const std::optional<std::string>& format) {
  const qt::io::Structure s = readFile(path, format);
  std::vector<PyIon> ions;
  for (std::size_t i = 0; i < s.sets.size(); ++i) ions.push_back(ionOfSet(s, i, path));
  return ions;
}

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Builds the same one-set structure a file would give, so the calculation needs no separate path
// for arrays. Shapes are checked first and values atom by atom; messages count atoms from 1.
PyIon ionFromArrays(const Doubles& coords, const std::optional<std::vector<std::string>>& elements,
                    const std::optional<Doubles>& radii, const std::optional<Doubles>& charges) {
  if (coords.ndim() != 2 || coords.shape(1) != 3) throw py::value_error("coords: must be an array of shape (n, 3)");
  const py::ssize_t n = coords.shape(0);
  if (n < 1) throw py::value_error("coords: the ion needs at least one atom");
  if (static_cast<std::size_t>(n) > qt::io::kMaxAtoms) {
    throw py::value_error("coords: " + std::to_string(n) + " atoms, at most " + std::to_string(qt::io::kMaxAtoms));
  }
  // Returns a borrowed pointer into the caller's array, valid as long as the argument lives, or
  // nullptr when the column was not given. The c_style flag of Doubles makes the data contiguous,
  // which the plain r[i] and q[i] below depend on.
  const auto column = [n](const std::optional<Doubles>& values, const char* name) -> const double* {
    if (!values) return nullptr;
    if (values->ndim() != 1 || values->shape(0) != n) {
      throw py::value_error(std::string(name) + ": must hold one value per atom (" + std::to_string(n) + ")");
    }
    return values->data();
  };
  const double* r = column(radii, "radii");
  const double* q = column(charges, "charges");
  if (elements && static_cast<py::ssize_t>(elements->size()) != n) {
    throw py::value_error("elements: must hold one symbol per atom (" + std::to_string(n) + ")");
  }
  if (!elements && r == nullptr) throw py::value_error("the ion needs elements or radii (or both)");

  PyIon ion;
  qt::io::Structure& s = ion.structure;
  s.path = "<arrays>";
  // Arrays have no file format, so one is assigned by content: Xyz when elements are known, Table
  // when there are only radii.
  s.format = elements ? qt::io::Format::Xyz : qt::io::Format::Table;
  s.hasRadii = r != nullptr;
  s.hasCharges = q != nullptr;
  s.sets.resize(1);
  const auto c = coords.unchecked<2>();
  for (py::ssize_t i = 0; i < n; ++i) {
    qt::io::Atom atom;
    if (elements) {
      const std::string& symbol = (*elements)[static_cast<std::size_t>(i)];
      const qt::io::Element* element = qt::io::findElement(symbol);
      if (element == nullptr) throw py::value_error("elements: unknown element '" + symbol + "' (atom " + std::to_string(i + 1) + ")");
      // The element gets the symbol from the element table, while the label keeps the caller's
      // spelling.
      atom.element = element->symbol;
      atom.label = symbol;
    } else {
      atom.label = "atom " + std::to_string(i + 1);
    }
    atom.x = c(i, 0);
    atom.y = c(i, 1);
    atom.z = c(i, 2);
    if (!std::isfinite(atom.x) || !std::isfinite(atom.y) || !std::isfinite(atom.z)) {
      throw py::value_error("coords: atom " + std::to_string(i + 1) + " has a non-finite coordinate");
    }
    // NaN marks a value that was not given; hasRadii and hasCharges say the same for the whole
    // set, and ionColumn goes by them.
    atom.radius = r != nullptr ? r[i] : std::numeric_limits<double>::quiet_NaN();
    // Written as a negated condition so that NaN fails too, along with zero, negative and infinite
    // radii.
    if (r != nullptr && !(r[i] > 0.0 && std::isfinite(r[i]))) {
      throw py::value_error("radii: atom " + std::to_string(i + 1) + " needs a positive finite radius");
    }
    atom.charge = q != nullptr ? q[i] : std::numeric_limits<double>::quiet_NaN();
    // There is no source line, so the 1-based atom number stands in for it.
    atom.line = static_cast<int>(i) + 1;
    s.sets[0].atoms.push_back(std::move(atom));
  }
  return ion;
}

// Returns a fresh (n, 3) array on each access; writing to it in Python does not change the ion.
py::array_t<double> ionCoords(const PyIon& ion) {
  const auto& atoms = ion.structure.sets[0].atoms;
  py::array_t<double> out({static_cast<py::ssize_t>(atoms.size()), static_cast<py::ssize_t>(3)});
  auto o = out.mutable_unchecked<2>();
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    o(i, 0) = atoms[i].x;
    o(i, 1) = atoms[i].y;
    o(i, 2) = atoms[i].z;
  }
  return out;
}

// Serves both the radii and the charges property. The flags of the structure decide on None, so a
// column that was not given does not show up as an array of NaN.
py::object ionColumn(const PyIon& ion, bool radius) {
  const auto& atoms = ion.structure.sets[0].atoms;
  if (radius ? !ion.structure.hasRadii : !ion.structure.hasCharges) return py::none();
  py::array_t<double> out(static_cast<py::ssize_t>(atoms.size()));
  auto o = out.mutable_unchecked<1>();
  for (std::size_t i = 0; i < atoms.size(); ++i) o(i) = radius ? atoms[i].radius : atoms[i].charge;
  return out;
}

// All or nothing: a single atom without an element makes the whole result None, so a returned list
// has one symbol per atom. An ion built from radii alone gives None.
py::object ionElements(const PyIon& ion) {
  std::vector<std::string> symbols;
  for (const qt::io::Atom& atom : ion.structure.sets[0].atoms) {
    if (atom.element.empty()) return py::none();
    symbols.push_back(atom.element);
  }
  return py::cast(symbols);
}

// ---- the physical calculation ---------------------------------------------------------------
struct PyResult {
  // The model and the request are kept beside the calculation because the properties and
  // programJson derive settings from them on demand, after the run.
  Calculation calculation;
  Model model;
  Request request;
  std::string origin;
  std::string format;
  int setsInFile = 1;
  int threads = 1;
};

// Describes the result as a program run with exactly one entry in "runs". For an ion from arrays
// both file and format are null, although r.format still holds the format ionFromArrays assigned.
Json programJson(const PyResult& r) {
  Json j = Json::object();
  j["program"] = {{"name", "quintarel"}, {"version", kVersion}};
  j["file"] = r.origin.empty() ? Json(nullptr) : Json(r.origin);
  j["format"] = r.origin.empty() ? Json(nullptr) : Json(r.format);
  j["sets_in_file"] = r.setsInFile;
  j["model"] = modelJson(r.model);
  j["settings"] = settingsJson(r.request, r.model);
  j["runs"] = Json::array({runJson(r.calculation, r.threads)});
  return j;
}

// The _ccs binding fills this as an aggregate, by position. A field added or moved here must be
// added or moved there too, or neighbours of the same type, such as temperature and pressure, swap
// without a compile error.
struct CcsArguments {
  std::string gas;
  double temperature;
  double pressure;
  std::optional<std::string> model;
  std::optional<double> rotations, trajectories;
  std::optional<std::string> targetError;  // as the program's --target-error: "0.5%", "2A2"
  std::optional<int> maxRotations;  // None: the program's default
  double seed;
  std::optional<int> threads;
  std::optional<double> charge, ionMass;
  bool axes;
  bool partialCharges;
  py::object progress;
};

// Translates the Python arguments to the program's request and settles how the run ends. Throws
// qt::io::InputError for contradictions, which runCcs turns into the Python exception.
Request makeRequest(const CcsArguments& a) {
  Request r;
  r.physics.gas = a.gas;
  r.physics.temperature = a.temperature;
  r.physics.pressure = a.pressure;
  r.physics.rotations = a.rotations;
  r.physics.trajectories = a.trajectories;
  r.physics.seed = a.seed;
  r.physics.axes = a.axes;
  r.physics.charge = a.charge;
  r.physics.ionMass = a.ionMass;
  // Charge and ion mass are stored twice, in the physics settings and in the ion description; both
  // copies have to be set together.
  r.ion.charge = a.charge;
  r.ion.ionMass = a.ionMass;
  r.modelName = a.model.value_or("");
  r.maxRotations = a.maxRotations.value_or(kTargetMaxRotations);
  // As the program: a target, or a fixed count of rotations, else the default target.
  if (a.targetError) {
    // "1%" becomes 0.01, relative. A target excludes a fixed count, and it excludes the axis
    // orientations, which are a single call and so give no independent samples to take an error
    // from.
    r.target = parseTargetError(*a.targetError);
    if (a.rotations) throw qt::io::InputError("target_error: contradicts rotations (a fixed count)");
    if (a.axes) throw qt::io::InputError("target_error: needs random orientations, not axes");
  } else if (!a.rotations && !a.axes) {
    // A fraction of the cross section: 0.005 of 200 A^2 asks for a standard error of 1 A^2. With a
    // rotation count or axes the target stays unset.
    r.target = TargetError{kDefaultTargetRelative, true};
  }
  // A standard error needs two values, so a lower bound than 2 could not be judged. Checked even
  // when a fixed count makes the bound irrelevant.
  if (r.maxRotations < 2) throw qt::io::InputError("max_rotations: must be 2 or more");
  r.partialCharges = a.partialCharges;
  // 0 stands for "not given". The count the run really uses is set by ThreadScope in runCcs.
  r.threads = a.threads.value_or(0);
  return r;
}

// Carries an exception of the Python callback out of the run. The hook stores it instead of
// letting it unwind through the calculation, and runCcs rethrows it once the run is over and the
// GIL is held again.
struct ProgressState {
  py::object callback;
  std::optional<py::error_already_set> failure;
};

// Works in three stages: settings and inputs are prepared with the GIL held, the calculation runs
// without it, and errors are raised after it is back. Until then failures are only stored, in
// progress.failure and stopped.
PyResult runCcs(const PyIon& ion, const CcsArguments& a) {
  PyResult result;
  result.origin = ion.origin;
  result.format = qt::io::formatName(ion.structure.format);
  result.setsInFile = ion.setsInFile;
  try {
    // The order matters: the model is chosen from the request and then applied to it, and only
    // after that are the settings validated, so the check covers the settings the run will use.
    result.request = makeRequest(a);
    result.model = chooseModel(result.request);
    applyModel(result.model, result.request);
    validateSettings(result.request.physics);
    // Index 0 because a PyIon holds a single set. Its number in the file is put back below, or set
    // 3 of a file would be reported by its index here.
    result.calculation = prepareCalculation(result.request, ion.structure, 0);
  } catch (const ModelChoiceError& e) {
    raiseInputError(e.what());
  } catch (const qt::io::InputError& e) {
    raiseInputError(e.what());
  }
  result.calculation.set = ion.set;
  const std::optional<StoppingRule> rule = stoppingRule(result.request);
  if (rule) result.calculation.inputs[n_rotations] = rule->maxRotations;  // the bound; the rule stops earlier

  ProgressState progress{a.progress, std::nullopt};
  RunHooks hooks;
  if (!a.progress.is_none()) {
    // Must follow the assignment of maxRotations above, since callCount depends on n_rotations.
    // With random orientations and the default bound the callback sees 32 of 25000 after 32 calls,
    // and the run may end long before the total.
    const int total = callCount(result.calculation.inputs);  // with a target: the most it may run
    hooks.afterCall = [&progress, total](const RotationAccumulator& done) {
      // The hooks run on the calling thread, which gave up the GIL for the calculation; it has to
      // be taken back before the callback or its exception is touched.
      py::gil_scoped_acquire gil;
      try {
        progress.callback(static_cast<int>(done.calls().size()), total, done.ccs(), done.stdError());
      } catch (py::error_already_set& e) {
        progress.failure = std::move(e);
      }
    };
    // Ends the run after the call whose callback failed. Only a C++ flag is read, so this hook
    // needs no GIL.
    hooks.enough = [&progress](const RotationAccumulator&) { return progress.failure.has_value(); };
  }

  // Must be set on this thread and outlive the run, because the calculation takes its threads from
  // the caller's OpenMP count. Created while the GIL is held, as it may throw a Python error.
  ThreadScope threads(a.threads);
  result.threads = threads.used();
  std::optional<KernelError> stopped;
  {
    // The declaration order is needed: the interrupt scope calls Python while the GIL is still
    // held, and in reverse order the GIL is taken back before the handler is restored.
    InterruptScope interrupt;
    py::gil_scoped_release nogil;
    try {
      runCalculation(result.calculation, hooks, rule);
    } catch (const KernelError& e) {
      // Copied out of the block because the Python exception can be made only once the GIL is held
      // again.
      stopped = e;
    }
  }
  // The callback's own exception comes first: it is what ended the run, and the caller should see
  // it rather than a kernel error that came with it.
  if (progress.failure) throw std::move(*progress.failure);
  if (stopped) {
    if (stopped->id == kInterruptedId) raiseInterrupt();
    raiseKernelError(stopped->id, stopped->message);
  }
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();  // Ctrl-C after the last call
  return result;
}

// Copies the values, so the array does not depend on the life of the result.
py::array_t<double> toArray(const std::vector<double>& values) {
  py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

// Goes through at(i, j) rather than copying the storage, because the table is stored column by
// column and the NumPy array row by row.
py::array_t<double> tableArray(const AtomTable& t) {
  py::array_t<double> out({static_cast<py::ssize_t>(t.rows), static_cast<py::ssize_t>(t.cols)});
  auto o = out.mutable_unchecked<2>();
  for (int i = 0; i < t.rows; ++i) {
    for (int j = 0; j < t.cols; ++j) o(i, j) = t.at(i, j);
  }
  return out;
}

// Uses the names rawKernel asks for, so the dict can be passed on as kernel(**result.inputs). With
// random orientations that is one kernel call with all n_rotations, not the separately seeded
// calls of the run, and after a run with a target n_rotations is the upper bound.
py::dict inputsDict(const KernelInputs& in) {
  py::dict d;
  for (int i = 0; i < kInputCount; ++i) {
    if (i == DATA_atoms) {
      d[kInputNames[static_cast<std::size_t>(i)]] = tableArray(in.atoms);
    } else {
      d[kInputNames[static_cast<std::size_t>(i)]] = in.scalar[static_cast<std::size_t>(i)];
    }
  }
  return d;
}

// ---- the raw kernel call ------------------------------------------------------------------
py::dict rawKernel(const py::kwargs& named) {
  // Unknown names are refused before missing ones are looked for, so a misspelt input is reported
  // under the name the caller typed.
  for (const auto& item : named) {
    const std::string key = py::str(item.first);
    bool known = false;
    for (const char* name : kInputNames) known = known || key == name;
    if (!known) throw py::type_error("kernel() got an unknown input '" + key + "' (the kernel takes 27 named inputs)");
  }
  KernelInputs in;
  for (int i = 0; i < kInputCount; ++i) {
    const char* name = kInputNames[static_cast<std::size_t>(i)];
    // No input has a default: each name in kInputNames must be given.
    if (!named.contains(name)) throw py::type_error(std::string("kernel() missing input '") + name + "'");
    if (i == DATA_atoms) {
      const auto table = py::cast<py::array_t<double, py::array::forcecast>>(named[name]);
      if (table.ndim() != 2) throw py::value_error("DATA_atoms: must be a two-dimensional array (atoms x columns)");
      // Checked on the array's own wide sizes, before they are narrowed to int below.
      if (table.shape(0) > kMaxTableRows || table.shape(1) > kMaxTableColumns) {
        throw py::value_error("DATA_atoms: at most " + std::to_string(kMaxTableRows) + " rows and " +
                              std::to_string(kMaxTableColumns) + " columns");
      }
      const auto t = table.unchecked<2>();
      in.atoms.rows = static_cast<int>(table.shape(0));
      in.atoms.cols = static_cast<int>(table.shape(1));
      in.atoms.data.assign(static_cast<std::size_t>(in.atoms.rows) * in.atoms.cols, 0.0);
      for (int r = 0; r < in.atoms.rows; ++r) {
        // The kernel's table is stored by columns: with 3 rows, row 1 and column 2 (0-based) go to
        // 1 + 3 * 2 = 7. The cast keeps the product out of int arithmetic.
        for (int c = 0; c < in.atoms.cols; ++c) in.atoms.data[r + static_cast<std::size_t>(in.atoms.rows) * c] = t(r, c);
      }
    } else {
      in.scalar[static_cast<std::size_t>(i)] = py::cast<double>(named[name]);
    }
  }
  KernelCall call;
  {
    // Same order as in runCcs: handler first, then the GIL release. All Python values were
    // converted to C++ before this point.
    InterruptScope interrupt;
    py::gil_scoped_release nogil;
    call = callKernel(in);
  }
  // The interrupt has an error id of its own and must be tested first, or Ctrl-C would surface as
  // a KernelError.
  if (call.errorId == kInterruptedId) raiseInterrupt();
  if (!call.errorId.empty()) raiseKernelError(call.errorId, call.errorMessage);
  py::dict out;
  const KernelResults& res = call.results;
  py::array_t<double> out1({static_cast<py::ssize_t>(res.rotations), static_cast<py::ssize_t>(3)});
  auto o = out1.mutable_unchecked<2>();
  for (int r = 0; r < res.rotations; ++r) {
    for (int c = 0; c < 3; ++c) o(r, c) = res.out1At(r, c);
  }
  out["out1"] = out1;
  // out1 is already stored above. res.out is indexed by the output number itself, so out2 is
  // res.out[2].
  for (int k = 2; k <= kOutputCount; ++k) {
    const std::string key = "out" + std::to_string(k);
    // Outputs 13 to 15 are returned as empty 0 x 0 arrays; the other outputs from out2 on are
    // single numbers.
    if (k >= 13 && k <= 15) {
      out[key.c_str()] = py::array_t<double>(std::vector<py::ssize_t>{0, 0});
    } else {
      out[key.c_str()] = res.out[static_cast<std::size_t>(k)];
    }
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(_quintarel, m) {
  m.doc() = "Quintarel: collision cross sections and mobilities of ions by Monte Carlo trajectories";
  m.attr("__version__") = kVersion;
  // Created before any function is bound, since the raise helpers use these pointers. The base
  // classes let Python code catch them as RuntimeError and ValueError. The module attributes take
  // references of their own, beside the ones the globals keep.
  g_kernelError = PyErr_NewException("quintarel.KernelError", PyExc_RuntimeError, nullptr);
  g_inputError = PyErr_NewException("quintarel.InputError", PyExc_ValueError, nullptr);
  m.attr("KernelError") = py::handle(g_kernelError);
  m.attr("InputError") = py::handle(g_inputError);

  py::class_<PyIon>(m, "Ion")
      .def(py::init(&ionFromArrays), py::arg("coords"), py::kw_only(), py::arg("elements") = py::none(),
           py::arg("radii") = py::none(), py::arg("charges") = py::none())
      .def_static("from_file", &ionFromFile, py::arg("path"), py::kw_only(), py::arg("format") = py::none(),
                  py::arg("set") = 1)
      .def_property_readonly("coords", &ionCoords)
      .def_property_readonly("elements", &ionElements)
      .def_property_readonly("radii", [](const PyIon& ion) { return ionColumn(ion, true); })
      .def_property_readonly("charges", [](const PyIon& ion) { return ionColumn(ion, false); })
      .def_property_readonly("path", [](const PyIon& ion) { return ion.origin.empty() ? py::object(py::none()) : py::cast(ion.origin); })
      .def_property_readonly("set", [](const PyIon& ion) { return ion.set; })
      .def("__len__", [](const PyIon& ion) { return ion.structure.sets[0].atoms.size(); })
      .def("__repr__", [](const PyIon& ion) {
        std::string where = ion.origin.empty() ? "arrays" : ion.origin;
        // The set is named only when the file has several, for example "ion.xyz, set 2 of 5".
        if (ion.setsInFile > 1) where += ", set " + std::to_string(ion.set) + " of " + std::to_string(ion.setsInFile);
        return "<quintarel.Ion " + std::to_string(ion.structure.sets[0].atoms.size()) + " atoms (" + where + ")>";
      });
  m.def("read_ions", &ionsFromFile, py::arg("path"), py::kw_only(), py::arg("format") = py::none());

  py::class_<PyResult>(m, "Result")
      .def_property_readonly("ccs", [](const PyResult& r) { return r.calculation.est.ccs; })
      .def_property_readonly("ccs_error", [](const PyResult& r) { return r.calculation.est.ccsStdError; })
      .def_property_readonly("K", [](const PyResult& r) { return r.calculation.est.mobility; })
      .def_property_readonly("K_error", [](const PyResult& r) { return r.calculation.est.mobilityStdError; })
      .def_property_readonly("K0", [](const PyResult& r) { return r.calculation.est.reducedMobility; })
      .def_property_readonly("K0_error", [](const PyResult& r) { return r.calculation.est.reducedMobilityStdError; })
      .def_property_readonly("ccs_per_rotation", [](const PyResult& r) { return toArray(r.calculation.est.ccsPerRotation); })
      .def_property_readonly("target_reached",
                             [](const PyResult& r) {
                               // None when the run had no stopping rule; False when it reached the
                               // maximum number of rotations before the target.
                               return r.calculation.convergence ? py::cast(r.calculation.convergence->reached()) : py::object(py::none());
                             })
      .def_property_readonly("rotations_left_out", [](const PyResult& r) { return r.calculation.est.leftOut; })
      .def_property_readonly("trajectories_per_rotation", [](const PyResult& r) { return r.calculation.inputs[N_total]; })
      .def_property_readonly("trajectories", [](const PyResult& r) { return r.calculation.est.trajectories; })
      .def_property_readonly("axes", [](const PyResult& r) { return r.calculation.inputs[RezuvoVE] == 0.0; })
      .def_property_readonly("seed", [](const PyResult& r) { return r.calculation.inputs[seedn]; })
      .def_property_readonly("model", [](const PyResult& r) { return r.model.name; })
      .def_property_readonly("gas", [](const PyResult& r) { return std::string(findGas(r.request.physics.gas)->name); })
      .def_property_readonly("temperature", [](const PyResult& r) { return r.request.physics.temperature; })
      .def_property_readonly("pressure", [](const PyResult& r) { return r.request.physics.pressure; })
      .def_property_readonly("threads", [](const PyResult& r) { return r.threads; })
      .def_property_readonly("wall_time", [](const PyResult& r) { return r.calculation.wallSeconds(); })
      .def_property_readonly("inputs", [](const PyResult& r) { return inputsDict(r.calculation.inputs); })
      .def_property_readonly("settings", [](const PyResult& r) { return toPython(settingsJson(r.request, r.model)); })
      .def_property_readonly("kernel_console", [](const PyResult& r) { return consoleLines(r.calculation.calls); })
      .def("to_dict", [](const PyResult& r) { return toPython(programJson(r)); })
      .def("__repr__", [](const PyResult& r) {
        char text[160];
        // The output is bounded by the buffer, so a very long model name is cut off instead of
        // written past its end.
        std::snprintf(text, sizeof text, "<quintarel.Result CCS %.2f +/- %.2f A^2, K0 %.4f cm^2/(V s), %s>", r.calculation.est.ccs,
                      r.calculation.est.ccsStdError, r.calculation.est.reducedMobility, r.model.name.c_str());
        return std::string(text);
      });

  // The arguments have no defaults here, so the caller has to supply each one, with None for those
  // that are optional.
  m.def(
      "_ccs",
      [](const PyIon& ion, const std::string& gas, double temperature, double pressure, std::optional<std::string> model,
         std::optional<double> rotations, std::optional<double> trajectories, std::optional<std::string> targetError,
         std::optional<int> maxRotations, double seed,
         std::optional<int> threads, std::optional<double> charge, std::optional<double> ionMass, bool axes, bool partialCharges,
         py::object progress) {
        // The values go into CcsArguments by position and must follow its field order exactly.
        return runCcs(ion, CcsArguments{gas, temperature, pressure, std::move(model), rotations, trajectories, targetError,
                                        maxRotations, seed,
                                        threads, charge, ionMass, axes, partialCharges, std::move(progress)});
      },
      py::arg("ion"), py::arg("gas"), py::arg("temperature"), py::arg("pressure"), py::arg("model"), py::arg("rotations"),
      py::arg("trajectories"), py::arg("target_error"), py::arg("max_rotations"), py::arg("seed"), py::arg("threads"), py::arg("charge"),
      py::arg("ion_mass"), py::arg("axes"), py::arg("partial_charges"), py::arg("progress"));
  m.def(
      "interrupt", [] { Quintarel_requestInterrupt(); },
      "Asks the running calculations to stop at their next poll; they raise KeyboardInterrupt. Safe from any thread.");
  m.def("kernel", &rawKernel, "The raw kernel call: the 27 inputs by name, the 16 results by name (out1 ... out16).");
  // The same names, in the same order, that kernel() checks its keywords against.
  m.attr("input_names") = py::cast(std::vector<std::string>(kInputNames.begin(), kInputNames.end()));
}
