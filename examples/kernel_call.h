// Whole kernel calls through the public C interface with the physical inputs of nitrogen at
// 298.15 K and 1 atm: the call set-up the tests and the benchmarks share.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "examples/example_table.h"
#include "quintarel/quintarel.h"

namespace qt_examples {

// The 27 inputs (the atom table aside), named as the kernel names them.
struct Inputs {
  double boxdomain = 40.0;
  double deltatenhance = 20.0;
  double random_C = 1.0;
  double diffusive = 1.0;
  double multiplier = 800.0;
  double U_vel = 0.0;
  double z = 1.0;
  double e = 1.602176634e-19;
  double m_w = 0.0;  // kg; set per ion
  double Kb = 1.380649e-23;
  double T0 = 298.15;
  double N_total = 200.0;
  double rho_g = 1.145021;  // N2 mass density at 298.15 K, 1 atm
  double Kappa = 4.87600e-38;
  double n_rotations = 2.0;
  double Force_const = 1.72594e-32;  // N2
  double a = 1.0;
  double m_gas = 4.65173e-26;
  double v_c = 474.703;
  double v_c2 = 559.246;
  double v_c_return = 474.703;
  double r_probe = 1.82;
  double v_c_t = 420.694;
  double seedn = 1.0;
  double RezuvoVE = 1.0;
};

inline constexpr double kAtomicMass = 1.66053906660e-27;

// out1 (rows x 3, column-major) and out2..out16 at out[2..16] (out5 is U_vel).
struct Results {
  int rotations = 0;
  std::vector<double> out1;
  double out[17] = {};
  std::string errorId;  // empty: completed

  // Every result as its bit pattern, out1 first, for exact comparisons.
  std::vector<uint64_t> bits() const {
    std::vector<uint64_t> b;
    auto put = [&b](double v) {
      uint64_t u;
      std::memcpy(&u, &v, sizeof u);
      b.push_back(u);
    };
    for (double v : out1) put(v);
    for (int k = 2; k <= 16; ++k) put(out[k]);
    return b;
  }
};

// A two-dimensional array record holding a copy of the table (the caller frees it).
inline emxArray_real_T* makeTable(emlrtCTX context, const AtomTable& atoms) {
  emxArray_real_T* table = nullptr;
  emxInit_real_T(context, &table, 2, 0);
  table->size[0] = atoms.rows;
  table->size[1] = atoms.cols;
  emxEnsureCapacity_real_T(table, 0);
  std::memcpy(table->data, atoms.data.data(), atoms.data.size() * sizeof(double));
  return table;
}

// One kernel call; o[k] receives out<k> for the scalar results (o has 17 entries).
inline void callQuintarel(emlrtCTX context, const Inputs& in, const emxArray_real_T* table,
                          emxArray_real_T* out1, double* uVel, double* o) {
  Quintarel(context, in.boxdomain, in.deltatenhance, in.random_C, in.diffusive, in.multiplier, uVel,
            in.z, in.e, in.m_w, in.Kb, in.T0, in.N_total, in.rho_g, in.Kappa, in.n_rotations,
            in.Force_const, in.a, in.m_gas, in.v_c, in.v_c2, in.v_c_return, table, table->size[0],
            in.r_probe, in.v_c_t, in.seedn, in.RezuvoVE, out1, &o[2], &o[3], &o[4], &o[6], &o[7],
            &o[8], &o[9], &o[10], &o[11], &o[12], &o[16]);
}

// Initialize, call, read the error state, free, terminate: the host-less call sequence.
inline Results runQuintarel(const Inputs& in, const AtomTable& atoms) {
  Results r;
  Quintarel_initialize();
  emlrtCTX context = emlrtGetRootTLSGlobal();
  emxArray_real_T* table = makeTable(context, atoms);
  emxArray_real_T* out1 = nullptr;
  emxInit_real_T(context, &out1, 2, 0);

  double uVel = in.U_vel;
  callQuintarel(context, in, table, out1, &uVel, r.out);
  r.out[5] = uVel;
  if (const char* id = Quintarel_lastErrorId()) r.errorId = id;
  if (r.errorId.empty()) {
    r.rotations = out1->size[0];
    r.out1.assign(out1->data, out1->data + out1->size[0] * out1->size[1]);
  }
  emxFree_real_T(&out1);
  emxFree_real_T(&table);
  Quintarel_terminate();
  return r;
}

}  // namespace qt_examples
