// The exported kernel call. Host errors raised during the calculation (an interrupt) stop
// it here: every array it registered is freed, the error is kept for the caller
// (Quintarel_lastErrorId) and no result reference is written after the stop.
#include <cmath>
#include <string>

#include "hostless/host.h"
#include "kernel/params.h"

namespace {

// The kernel indexes the atom table by Number_atoms and sizes arrays from the counts; inputs
// that break those assumptions would read out of bounds, so they are refused up front.
const char* inputFault(const qt::KernelParams& p) {
  const emxArray_real_T* table = p.DATA_atoms;
  if (table == nullptr || table->dimensionCount != 2) return "DATA_atoms must be a two-dimensional table";
  if (table->size[0] < 1) return "DATA_atoms must hold at least one atom";
  if (table->size[1] < 4) return "DATA_atoms must have at least 4 columns (x, y, z, radius)";
  if (!(p.Number_atoms == static_cast<double>(table->size[0]))) {
    return "Number_atoms must equal the number of rows of DATA_atoms";
  }
  if (!(p.n_rotations >= 0.0 && p.n_rotations <= 2147483647.0)) {
    return "n_rotations must be a number from 0 to 2147483647";
  }
  // A rotation's results are an N_total x 3 array whose element count must fit 32 bits.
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
  qt::host::clearLastError();
  if (context == nullptr) {
    qt::host::setLastError({"Quintarel:notInitialized", "Quintarel_initialize has not been called"});
    return;
  }
  const qt::KernelParams params{boxdomain, deltatenhance, random_C,    diffusive, multiplier, *U_vel,
                                z,         e,             m_w,         Kb,        T0,         N_total,
                                rho_g,     Kappa,         n_rotations, Force_const, a,        m_gas,
                                v_c,       v_c2,          v_c_return,  DATA_atoms, Number_atoms,
                                r_probe,   v_c_t,         seedn,       RezuvoVE};
  const qt::KernelOutputs outputs{out1, out2, out3, out4, out6, out7, out8, out9, out10, out11, out12, out16};
  if (const char* fault = inputFault(params)) {
    qt::host::setLastError({"Quintarel:invalidInput", fault});
    return;
  }
  const std::size_t depth = qt::host::scopeDepth(context);
  try {
    qt::runKernel(context, params, outputs);
  } catch (const qt::host::HostError& error) {
    qt::host::unwindTo(context, depth);
    if (error.id == qt::host::kInterruptedId) qt::host::clearInterrupt();
    qt::host::setLastError(error);
  }
}
