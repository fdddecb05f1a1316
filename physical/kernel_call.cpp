/*
 * Runs the kernel once and hands back everything it produced as owned C++ data. The scalars and
 * the atom table are packed into the C input struct, the thread's hooks are set, and the status
 * then decides whether the error state or the results are copied out. Copying has to finish before
 * the results are freed.
 */
#include "physical/kernel_call.h"

#include <chrono>

#include "quintarel/quintarel.h"

namespace qt::physical {

QuintarelInputs namedInputs(const KernelScalars& scalars, const AtomTable& atoms) {
  QuintarelInputs named{};
#define QUINTAREL_SCALAR_(name, unit, meaning) named.name = scalars[name];
#define QUINTAREL_TABLE_(name, unit, meaning)                    \
  named.name = atoms.data.empty() ? nullptr : atoms.data.data(); \
  named.name##_rows = atoms.rows;                                \
  named.name##_cols = atoms.cols;
  // The input list is expanded once with both macros, so an input added there is filled here too.
  // A table entry only borrows the atoms' storage, which must outlive the returned struct.
  QUINTAREL_INPUTS(QUINTAREL_SCALAR_, QUINTAREL_TABLE_)
#undef QUINTAREL_SCALAR_
#undef QUINTAREL_TABLE_
  return named;
}

namespace {

void collectConsole(const char* text, void* user) {
  static_cast<std::vector<std::string>*>(user)->emplace_back(text);
}

// The calling thread's console and progress hooks, set for one call only (calls on other
// threads keep theirs).
struct HookScope {
  HookScope(std::vector<std::string>* lines, ProgressCallback progress, void* user) {
    Quintarel_setThreadConsole(collectConsole, lines);
    Quintarel_setThreadProgress(progress, user);
  }
  ~HookScope() {
    Quintarel_setThreadProgress(nullptr, nullptr);
    Quintarel_setThreadConsole(nullptr, nullptr);
  }
  HookScope(const HookScope&) = delete;
  HookScope& operator=(const HookScope&) = delete;
};

}  // namespace

KernelCall callKernel(const KernelInputs& in, ProgressCallback progress, void* user) {
  return callKernel(in.scalar, in.atoms, progress, user);
}

KernelCall callKernel(const KernelScalars& scalars, const AtomTable& atoms, ProgressCallback progress, void* user) {
  KernelCall call;
  // Declared after `call`, so the hooks are cleared before the line buffer they point to can go
  // away, also when an exception leaves the function.
  HookScope hooks(&call.consoleLines, progress, user);
  const QuintarelInputs named = namedInputs(scalars, atoms);
  QuintarelResults res;
  const auto started = std::chrono::steady_clock::now();
  const int status = Quintarel_run(&named, &res);
  call.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (status != QUINTAREL_OK) {
    call.errorId = Quintarel_lastErrorId();
    const char* message = Quintarel_lastErrorMessage();
    call.errorMessage = message != nullptr ? message : "";
  } else {
    auto& out = call.results.out;
    const double* values[] = {&res.out2, &res.out3, &res.out4, &res.out5, &res.out6, &res.out7, &res.out8,
                              &res.out9, &res.out10, &res.out11, &res.out12};
    // values[0] holds out2, hence the shift by two: k = 12 reads values[10], which is out12.
    for (int k = 2; k <= 12; ++k) out[static_cast<std::size_t>(k)] = *values[k - 2];
    out[16] = res.out16;
    call.results.rotations = res.out1_rows;
    // Each row has three values, so 4 rows copy 12.
    call.results.out1.assign(res.out1, res.out1 + static_cast<std::size_t>(res.out1_rows) * 3);
    RotationCounts c;
    // Rotations are numbered from 1, and a zero return ends the list.
    for (int r = 1; Quintarel_lastRotationCounts(r, &c.launched, &c.stepLimited, &c.touched) != 0; ++r) {
      call.results.counts.push_back(c);
    }
  }
  Quintarel_freeResults(&res);
  return call;
}

}  // namespace qt::physical
