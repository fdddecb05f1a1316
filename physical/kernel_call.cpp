#include "physical/kernel_call.h"

#include <chrono>
#include <cstring>

#include "quintarel/quintarel.h"

namespace qt::physical {

const std::array<const char*, kInputCount> kInputNames = {
    "boxdomain", "deltatenhance", "random_C", "diffusive", "multiplier", "U_vel", "z",
    "e", "m_w", "Kb", "T0", "N_total", "rho_g", "Kappa", "n_rotations", "Force_const",
    "a", "m_gas", "v_c", "v_c2", "v_c_return", "DATA_atoms", "Number_atoms", "r_probe",
    "v_c_t", "seedn", "RezuvoVE"};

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
  HookScope hooks(&call.consoleLines, progress, user);
  auto in = [&scalars](Input i) { return scalars[i]; };

  Quintarel_initialize();
  emlrtCTX context = emlrtGetRootTLSGlobal();
  // The kernel only reads its table: it gets the caller's block, not a copy.
  emxArray_real_T* table = nullptr;
  emxInit_real_T(context, &table, 2, 0);
  table->size[0] = atoms.rows;
  table->size[1] = atoms.cols;
  table->capacity = static_cast<int>(atoms.data.size());
  table->data = const_cast<double*>(atoms.data.data());
  table->ownsData = 0;
  emxArray_real_T* out1 = nullptr;
  emxInit_real_T(context, &out1, 2, 0);

  double uVel = in(U_vel);
  auto& out = call.results.out;
  const auto started = std::chrono::steady_clock::now();
  Quintarel(context, in(boxdomain), in(deltatenhance), in(random_C), in(diffusive), in(multiplier),
            &uVel, in(z), in(e), in(m_w), in(Kb), in(T0), in(N_total), in(rho_g), in(Kappa),
            in(n_rotations), in(Force_const), in(a), in(m_gas), in(v_c), in(v_c2), in(v_c_return),
            table, in(Number_atoms), in(r_probe), in(v_c_t), in(seedn), in(RezuvoVE), out1,
            &out[2], &out[3], &out[4], &out[6], &out[7], &out[8], &out[9], &out[10], &out[11],
            &out[12], &out[16]);
  call.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  out[5] = uVel;

  if (const char* id = Quintarel_lastErrorId(); id != nullptr) {
    call.errorId = id;
    const char* message = Quintarel_lastErrorMessage();
    call.errorMessage = message != nullptr ? message : "";
  } else {
    call.results.rotations = out1->size[0];
    const std::size_t count = static_cast<std::size_t>(out1->size[0]) * static_cast<std::size_t>(out1->size[1]);
    call.results.out1.assign(out1->data, out1->data + count);
  }
  emxFree_real_T(&out1);
  emxFree_real_T(&table);
  Quintarel_terminate();
  return call;
}

}  // namespace qt::physical
