// The 27 kernel inputs and the result references, as the kernel call receives them.
#pragma once

#include "quintarel/quintarel.h"

namespace qt {

struct KernelParams {
  double boxdomain;
  double deltatenhance;
  double random_C;
  double diffusive;
  double multiplier;
  double U_vel;
  double z;
  double e;
  double m_w;
  double Kb;
  double T0;
  double N_total;
  double rho_g;
  double Kappa;
  double n_rotations;
  double Force_const;
  double a;
  double m_gas;
  double v_c;
  double v_c2;
  double v_c_return;
  const emxArray_real_T* DATA_atoms;
  double Number_atoms;
  double r_probe;
  double v_c_t;
  double seedn;
  double RezuvoVE;
};

// Scalar results written at the end of a call (out7 also during it), and out1.
struct KernelOutputs {
  emxArray_real_T* out1;
  double* out2;
  double* out3;
  double* out4;
  double* out6;
  double* out7;
  double* out8;
  double* out9;
  double* out10;
  double* out11;
  double* out12;
  double* out16;
};

// Runs a whole calculation on the calling thread (the driver). Host errors (an interrupt)
// leave as qt::host::HostError after every registered array has been made releasable.
void runKernel(emlrtCTX context, const KernelParams& params, const KernelOutputs& outputs);

}  // namespace qt
