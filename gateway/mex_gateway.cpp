// MEX entry of the module: checks the host's 27 arguments, runs the kernel on the host's
// thread and hands its 16 results back.
//
// Every way out of a call (success, a failed check, a kernel error, an error the host raises
// while results are made) first runs the module's tear-down: the host's error mechanism
// leaves the module for good, so nothing may still be held when it is used.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "boundary/module.h"
#include "host/host.h"
#include "mexhost/mexhost.h"
#include "quintarel/quintarel.h"

namespace {

using qt::mexhost::Failure;
using qt::mexhost::HostArray;

constexpr const char* kFunctionName = "Quintarel";
constexpr int kInputCount = QUINTAREL_INPUT_COUNT;
constexpr int kOutputCount = 16;

// Host names of the inputs, in argument order; each names the error of its check.
constexpr std::array<const char*, kInputCount> kInputNames = {
#define QUINTAREL_NAME_(name, unit, meaning) #name,
    QUINTAREL_INPUTS(QUINTAREL_NAME_, QUINTAREL_NAME_)
#undef QUINTAREL_NAME_
};

enum Input : int {
  kBoxdomain, kDeltatenhance, kRandomC, kDiffusive, kMultiplier, kUVel, kZ, kE, kMW, kKb, kT0,
  kNTotal, kRhoG, kKappa, kNRotations, kForceConst, kA, kMGas, kVC, kVC2, kVCReturn,
  kDataAtoms, kNumberAtoms, kRProbe, kVCT, kSeedn, kRezuvoVE
};

constexpr std::int32_t kMaxAtomRows = 150000;
constexpr std::int32_t kMaxAtomColumns = 7;

struct GatewayInputs {
  std::array<double, kInputCount> scalar{};  // by argument position; DATA_atoms' slot unused
  qt::mexhost::MatrixView atoms{nullptr, 0, 0};
};

// Results 2 to 16 by their number (slots 0, 1, 13, 14 and 15 unused).
using ScalarResults = std::array<double, kOutputCount + 1>;

// One host call of the module: set-up on construction, tear-down on destruction.
class ModuleCall {
 public:
  ModuleCall() {
    Quintarel_initialize();
    qt::host::installHostHooks(qt::host::HostHooks{qt::mexhost::interruptFlag(),
                                                   &qt::mexhost::interruptRequested,
                                                   &qt::mexhost::consoleWrite});
  }
  ~ModuleCall() {
    qt::host::removeHostHooks();
    Quintarel_terminate();
  }
  ModuleCall(const ModuleCall&) = delete;
  ModuleCall& operator=(const ModuleCall&) = delete;
};

std::optional<Failure> checkCounts(int nlhs, int nrhs) {
  if (nrhs != kInputCount) {
    return qt::mexhost::failureWith("EMLRT:runTime:WrongNumberOfInputs",
                                    "%d inputs required for entry-point '%s'; %d given.",
                                    kInputCount, kFunctionName, nrhs);
  }
  if (nlhs > kOutputCount) {
    return qt::mexhost::failureWith("EMLRT:runTime:TooManyOutputArguments",
                                    "Too many output arguments for entry-point '%s'.", kFunctionName);
  }
  return std::nullopt;
}

// Reads the arguments in order; the first that fails its check stops the reading.
std::optional<Failure> readInputs(const HostArray* const prhs[], GatewayInputs* inputs) {
  for (int k = 0; k < kInputCount; ++k) {
    const std::optional<Failure> failure =
        k == kDataAtoms
            ? qt::mexhost::readRealMatrix(prhs[k], kInputNames[k], kMaxAtomRows, kMaxAtomColumns, &inputs->atoms)
            : qt::mexhost::readRealScalar(prhs[k], kInputNames[k], &inputs->scalar[k]);
    if (failure) return failure;
  }
  return std::nullopt;
}

// The host's block as a kernel array, without copying or owning it. The kernel only reads it.
void wrapAtomTable(const qt::mexhost::MatrixView& atoms, emxArray_real_T* table) {
  table->size[0] = atoms.rows;
  table->size[1] = atoms.cols;
  table->capacity = atoms.rows * atoms.cols;
  table->data = const_cast<double*>(atoms.data);
  table->ownsData = false;
}

void callKernel(emlrtCTX context, const GatewayInputs& in, const emxArray_real_T* table,
                emxArray_real_T* out1, ScalarResults& o) {
  const auto& s = in.scalar;
  o[5] = s[kUVel];  // out5 is the value behind the U_vel reference
  Quintarel(context, s[kBoxdomain], s[kDeltatenhance], s[kRandomC], s[kDiffusive], s[kMultiplier], &o[5],
            s[kZ], s[kE], s[kMW], s[kKb], s[kT0], s[kNTotal], s[kRhoG], s[kKappa], s[kNRotations],
            s[kForceConst], s[kA], s[kMGas], s[kVC], s[kVC2], s[kVCReturn], table, s[kNumberAtoms],
            s[kRProbe], s[kVCT], s[kSeedn], s[kRezuvoVE], out1, &o[2], &o[3], &o[4], &o[6], &o[7], &o[8],
            &o[9], &o[10], &o[11], &o[12], &o[16]);
}

// Result 1 always (the host has room for one even when the caller asked for none); results
// 2 to 16 as far as the caller asked. out1's elements are copied into a host array: the
// kernel's blocks come from the C allocator, which the host cannot take over.
void storeResults(int nlhs, const emxArray_real_T* out1, const ScalarResults& out, HostArray* plhs[]) {
  plhs[0] = qt::mexhost::createDoubleMatrix(out1->size[0], out1->size[1], out1->data);
  for (int k = 2; k <= nlhs; ++k) {
    const bool empty = k >= 13 && k <= 15;
    plhs[k - 1] = empty ? qt::mexhost::createDoubleMatrix(0, 0, nullptr) : qt::mexhost::createDoubleScalar(out[k]);
  }
}

std::optional<Failure> lastKernelFailure() {
  const char* id = Quintarel_lastErrorId();
  if (id == nullptr) return std::nullopt;
  if (std::string_view(id) == qt::host::kInterruptedId) qt::mexhost::acknowledgeInterrupt();
  return Failure{id, Quintarel_lastErrorMessage()};
}

std::optional<Failure> runCall(int nlhs, HostArray* plhs[], int nrhs, const HostArray* const prhs[]) {
  if (std::optional<Failure> failure = checkCounts(nlhs, nrhs)) return failure;
  GatewayInputs inputs;
  if (std::optional<Failure> failure = readInputs(prhs, &inputs)) return failure;

  emlrtCTX context = emlrtGetRootTLSGlobal();
  qt::host::enterScope(context);
  emxArray_real_T* table = nullptr;
  emxArray_real_T* out1 = nullptr;
  emxInit_real_T(context, &table, 2, true);
  emxInit_real_T(context, &out1, 2, true);
  wrapAtomTable(inputs.atoms, table);

  ScalarResults out{};
  callKernel(context, inputs, table, out1, out);
  std::optional<Failure> failure = lastKernelFailure();
  if (!failure) storeResults(nlhs, out1, out, plhs);

  emxFree_real_T(&out1);
  emxFree_real_T(&table);
  qt::host::leaveScope(context);
  return failure;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, HostArray* plhs[], int nrhs,
                                                                    const HostArray* prhs[]) {
  qt::mexhost::registerAtExit(&Quintarel_atexit);
  std::optional<Failure> failure;
  {
    ModuleCall call;
    failure = runCall(nlhs, plhs, nrhs, prhs);
  }
  if (failure) qt::mexhost::raise(*failure);
}
