// The exported kernel call. Host errors raised during the calculation (an interrupt, memory
// that cannot be had) stop it here: every array of the call is freed, the error is kept for
// the caller (Quintarel_lastErrorId) and no result reference is written after the stop.
//
// Each call runs on a context of its own, made here and freed on return: calls from several
// host threads at once share no run-time stack, even when a caller hands them one context.
#include <cmath>
#include <cstdint>
#include <new>
#include <string>

#include <vector>

#include "boundary/module.h"
#include "host/host.h"
#include "ion/params.h"
#include "kernel/driver.h"
#include "sampling/phases.h"

namespace {

// Trajectory counts of the last call on this thread that completed (empty otherwise).
thread_local std::vector<qt::RotationTally> t_lastTallies;

// The kernel indexes the atom table by Number_atoms and sizes arrays from the counts; inputs
// that break those assumptions would read out of bounds, so they are refused up front.
// A caller's two-dimensional record whose extents and block agree: extents not negative,
// their product (in 64 bits) within the capacity, a block wherever there is capacity.
bool soundRecord(const emxArray_real_T* r) {
  if (r == nullptr || r->size == nullptr || r->dimensionCount != 2) return false;
  if (r->size[0] < 0 || r->size[1] < 0 || r->capacity < 0) return false;
  const std::int64_t count = static_cast<std::int64_t>(r->size[0]) * r->size[1];
  if (count > r->capacity) return false;
  return r->capacity == 0 || r->data != nullptr;
}

const char* referenceFault(const real_T* U_vel, const emxArray_real_T* out1,
                           const qt::KernelOutputs& o) {
  if (U_vel == nullptr) return "U_vel must point to a number";
  if (!soundRecord(out1)) {
    return "out1 must be a two-dimensional array record whose size has at most capacity elements";
  }
  const double* scalars[] = {o.out2, o.out3, o.out4, o.out6,  o.out7,  o.out8,
                             o.out9, o.out10, o.out11, o.out12, o.out16};
  for (const double* p : scalars) {
    if (p == nullptr) return "every result reference (out2 to out16) must point to a number";
  }
  return nullptr;
}

const char* inputFault(const qt::KernelParams& p) {
  const emxArray_real_T* table = p.DATA_atoms;
  if (!soundRecord(table)) {
    return "DATA_atoms must be a two-dimensional table whose size has at most capacity elements";
  }
  if (table->size[0] < 1) return "DATA_atoms must hold at least one atom";
  if (table->size[1] < 4) return "DATA_atoms must have at least 4 columns (x, y, z, radius)";
  if (!(p.Number_atoms == static_cast<double>(table->size[0]))) {
    return "Number_atoms must equal the number of rows of DATA_atoms";
  }
  // out1 (n_rotations x 3) and a rotation's results (N_total x 3) are arrays whose element
  // count must fit 32 bits.
  if (!(p.n_rotations >= 0.0 && p.n_rotations <= 715827882.0)) {
    return "n_rotations must be a number from 0 to 715827882";
  }
  if (!(p.N_total >= 0.0 && p.N_total <= 715827882.0)) {
    return "N_total must be a number from 0 to 715827882";
  }
  if (p.RezuvoVE == 0.0 && std::trunc(p.n_rotations) != 3.0) {
    return "RezuvoVE = 0 (three axis orientations) needs n_rotations = 3";
  }
  return nullptr;
}

}  // namespace

extern "C" void Quintarel(emlrtCTX context, real_T boxdomain, real_T deltatenhance, real_T random_C,
                          real_T diffusive, real_T multiplier, real_T* U_vel, real_T z, real_T e,
                          real_T m_w, real_T Kb, real_T T0, real_T N_total, real_T rho_g,
                          real_T Kappa, real_T n_rotations, real_T Force_const, real_T a,
                          real_T m_gas, real_T v_c, real_T v_c2, real_T v_c_return,
                          const emxArray_real_T* DATA_atoms, real_T Number_atoms, real_T r_probe,
                          real_T v_c_t, real_T seedn, real_T RezuvoVE, emxArray_real_T* out1,
                          real_T* out2, real_T* out3, real_T* out4, real_T* out6, real_T* out7,
                          real_T* out8, real_T* out9, real_T* out10, real_T* out11,
                          real_T* out12, real_T* out16) {
  [[maybe_unused]] const qt::host::FloatControl floatControl;  // the same x87 precision on every thread (Windows)
  qt::host::clearLastError();
  t_lastTallies.clear();
  if (!qt::module::contextUsable(context)) {
    qt::host::setLastError({"Quintarel:notInitialized",
                            "Quintarel_initialize has not been called, or Quintarel_terminate has "
                            "closed this context (get a new one from emlrtGetRootTLSGlobal)"});
    return;
  }
  const qt::KernelOutputs outputs{out1, out2, out3, out4, out6, out7, out8, out9, out10, out11, out12, out16};
  if (const char* fault = referenceFault(U_vel, out1, outputs)) {
    qt::host::setLastError({"Quintarel:invalidInput", fault});
    return;
  }
  const qt::KernelParams params{boxdomain, deltatenhance, random_C,    diffusive, multiplier, *U_vel,
                                z,         e,             m_w,         Kb,        T0,         N_total,
                                rho_g,     Kappa,         n_rotations, Force_const, a,        m_gas,
                                v_c,       v_c2,          v_c_return,  DATA_atoms, Number_atoms,
                                r_probe,   v_c_t,         seedn,       RezuvoVE};
  if (const char* fault = inputFault(params)) {
    qt::host::setLastError({"Quintarel:invalidInput", fault});
    return;
  }
  emlrtCTX call = nullptr;
  qt::host::ErrorChannel channel;
  std::vector<qt::RotationTally> tallies;
  try {
    call = qt::host::createContext(0);
    qt::KernelOutputs counted = outputs;
    counted.tallies = &tallies;
    qt::runKernel(call, params, counted);
    t_lastTallies.swap(tallies);
  } catch (const qt::host::HostError& error) {
    if (error.id == qt::host::kInterruptedId) qt::host::clearInterrupt();
    qt::host::setLastError(error);
  } catch (const std::bad_alloc&) {
    qt::host::setLastError({qt::host::kOutOfMemoryId, "out of memory"});
  }
  qt::host::destroyContext(call);  // frees whatever an error left registered
}

extern "C" int Quintarel_lastRotationCounts(int rotation, real_T* launched, real_T* step_limited,
                                            real_T* touched) {
  if (rotation < 1 || static_cast<std::size_t>(rotation) > t_lastTallies.size()) return 0;
  const qt::RotationTally& t = t_lastTallies[static_cast<std::size_t>(rotation) - 1];
  if (launched != nullptr) *launched = t.launched;
  if (step_limited != nullptr) *step_limited = t.step_limited;
  if (touched != nullptr) *touched = t.touched;
  return 1;
}
