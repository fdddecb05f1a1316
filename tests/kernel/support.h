// Small fixtures for the kernel tests: a context with an open scope, atom tables, a
// parameter set with physical values, and the result storage of one call.
#pragma once

#include <limits>
#include <string>
#include <vector>

#include "arrays/emx.h"
#include "arrays/matrix.h"
#include "host/host.h"
#include "ion/params.h"

namespace kerneltest {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A thread context whose arrays are released when the test ends.
class TestContext {
 public:
  TestContext() : context_(qt::host::createContext(0)) { qt::host::enterScope(context_); }
  ~TestContext() { qt::host::destroyContext(context_); }
  TestContext(const TestContext&) = delete;
  TestContext& operator=(const TestContext&) = delete;
  emlrtCTX get() const { return context_; }

  // An n x m array from rows given as lists (all rows of equal length).
  emxArray_real_T* matrix(const std::vector<std::vector<double>>& rowList, int columns = -1) {
    emxArray_real_T* a = nullptr;
    emxInit_real_T(context_, &a, 2, 1);
    const int n = static_cast<int>(rowList.size());
    const int m = columns >= 0 ? columns : (n > 0 ? static_cast<int>(rowList[0].size()) : 0);
    qt::resize2(a, n, m);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < m; ++j) qt::at(a, i, j) = rowList[i][j];
    }
    return a;
  }

  // The same as one of the kernel's own arrays.
  static qt::Matrix owned(const std::vector<std::vector<double>>& rowList, int columns = -1) {
    qt::Matrix a;
    const int n = static_cast<int>(rowList.size());
    const int m = columns >= 0 ? columns : (n > 0 ? static_cast<int>(rowList[0].size()) : 0);
    qt::resize2(a, n, m);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < m; ++j) qt::at(a, i, j) = rowList[i][j];
    }
    return a;
  }

 private:
  emlrtCTX context_;
};

// N2 at 298.15 K with a small singly charged ion; the table is set by the caller.
inline qt::KernelParams physicalParams(const emxArray_real_T* table) {
  qt::KernelParams p{};
  p.boxdomain = 40.0;
  p.deltatenhance = 1.0;
  p.random_C = 1.0;
  p.diffusive = 1.0;
  p.multiplier = 50.0;
  p.U_vel = 0.0;
  p.z = 1.0;
  p.e = 1.602176634e-19;
  p.m_w = 3.0e-25;
  p.Kb = 1.380649e-23;
  p.T0 = 298.15;
  p.N_total = 100.0;
  p.rho_g = 1.145021;
  p.Kappa = 4.87600e-38;
  p.n_rotations = 1.0;
  p.Force_const = 1.72594e-32;
  p.a = 1.0;
  p.m_gas = 4.65173e-26;
  p.v_c = 474.703;
  p.v_c2 = 559.246;
  p.v_c_return = 0.0;
  p.DATA_atoms = table;
  p.Number_atoms = table != nullptr ? static_cast<double>(table->size[0]) : 0.0;
  p.r_probe = 1.5;
  p.v_c_t = 420.694;
  p.seedn = 7.0;
  p.RezuvoVE = 1.0;
  return p;
}

// Storage for out1 and the scalar results, pre-set to a marker value.
struct ResultStore {
  explicit ResultStore(TestContext& context) { emxInit_real_T(context.get(), &out1, 2, 1); }
  qt::KernelOutputs outputs() {
    return {out1, &out2, &out3, &out4, &out6, &out7, &out8, &out9, &out10, &out11, &out12, &out16};
  }
  emxArray_real_T* out1 = nullptr;
  double out2 = -7, out3 = -7, out4 = -7, out6 = -7, out7 = -7, out8 = -7;
  double out9 = -7, out10 = -7, out11 = -7, out12 = -7, out16 = -7;
};

// Collects the console text of the kernel while alive.
class ConsoleCapture {
 public:
  ConsoleCapture() { Quintarel_setConsole(&ConsoleCapture::write, &text_); }
  ~ConsoleCapture() { Quintarel_setConsole(nullptr, nullptr); }
  const std::string& text() const { return text_; }

 private:
  static void write(const char* text, void* user) { static_cast<std::string*>(user)->append(text); }
  std::string text_;
};

}  // namespace kerneltest
