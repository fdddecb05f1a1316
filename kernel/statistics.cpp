// Reduction of the trajectory results into out1 and the rotation factors, and the final
// averages, derived values and constant results.
#include "kernel/statistics.h"

#include <cmath>
#include <complex>
#include <limits>

// Complex LAPACKE arguments as std::complex<double> (same layout as the C type).
#define lapack_complex_float std::complex<float>
#define lapack_complex_double std::complex<double>
#include <lapacke.h>

#include "arrays/emx.h"
#include "arrays/matrix.h"
#include "numeric/constants.h"
#include "numeric/numeric.h"

// LAPACK's standardisation of a real 2 x 2 block (Schur factorisation of the block).
extern "C" void dlanv2_(double* a, double* b, double* c, double* d, double* rt1r, double* rt1i,
                        double* rt2r, double* rt2i, double* cs, double* sn);

namespace qt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Complex = std::complex<double>;

// w = sqrt(m_gas / m_w + 1), quotient first.
double massFactor(const KernelParams& params) { return std::sqrt(params.m_gas / params.m_w + 1.0); }

// Rotations 2 and 3 saw the axes as (y, z, x) and (z, x, y): put their rows back in x, y, z.
void restoreAxisOrder(emxArray_real_T* out1, int32_T row, int rotation) {
  const double v0 = at(out1, row, 0);
  const double v1 = at(out1, row, 1);
  const double v2 = at(out1, row, 2);
  if (rotation == 2) {
    at(out1, row, 0) = v2;
    at(out1, row, 1) = v0;
    at(out1, row, 2) = v1;
  } else if (rotation == 3) {
    at(out1, row, 0) = v1;
    at(out1, row, 1) = v2;
    at(out1, row, 2) = v0;
  }
}

// Diagonal of the complex Schur form of a finite 3 x 3 matrix (column-major), from the
// real Schur form with every 2 x 2 block rotated to upper triangular.
void schurEigenvalues(const double* matrix, creal_T eigen[3]) {
  double h[9];
  for (int k = 0; k < 9; ++k) h[k] = matrix[k];
  double tau[2];
  if (LAPACKE_dgehrd(LAPACK_COL_MAJOR, 3, 1, 3, h, 3, tau) != 0) {
    for (double& v : h) v = kNaN;
  } else {
    h[2] = 0.0;  // below the subdiagonal dgehrd leaves its reflectors
    double wr[3];
    double wi[3];
    double zUnused = 0.0;
    if (LAPACKE_dhseqr(LAPACK_COL_MAJOR, 'S', 'N', 3, 1, 3, h, 3, wr, wi, &zUnused, 1) < 0) {
      for (double& v : h) v = kNaN;
    }
  }
  Complex t[3][3];  // t[i][j] = T(i, j), 0-based
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) t[i][j] = Complex(h[i + 3 * j], 0.0);
  }
  for (int m = 2; m >= 1; --m) {
    // The block entries are still real here: a quasi-triangular T has no two adjacent
    // non-zero subdiagonal entries, so the rotation for m = 2 never follows one for m = 3.
    const double sub = t[m][m - 1].real();
    if (sub == 0.0 || std::isnan(sub)) continue;
    double a = t[m - 1][m - 1].real();
    double b = t[m - 1][m].real();
    double c = t[m][m - 1].real();
    double d = t[m][m].real();
    double rt1r, rt1i, rt2r, rt2i, cs, sn;
    dlanv2_(&a, &b, &c, &d, &rt1r, &rt1i, &rt2r, &rt2i, &cs, &sn);
    const Complex diff = Complex(rt1r, rt1i) - t[m][m];
    const double r = std::hypot(std::hypot(diff.real(), diff.imag()), sub);
    const Complex cr = diff / r;
    const double sr = sub / r;
    // Rows m-1 and m from the left by [conj(c), s; -s, c], columns m-1 .. 2.
    for (int j = m - 1; j < 3; ++j) {
      const Complex upper = t[m - 1][j];
      const Complex lower = t[m][j];
      t[m - 1][j] = std::conj(cr) * upper + sr * lower;
      t[m][j] = -sr * upper + cr * lower;
    }
    // Columns m-1 and m from the right by its conjugate transpose [c, -s; s, conj(c)], rows 0 .. m.
    for (int i = 0; i <= m; ++i) {
      const Complex left = t[i][m - 1];
      const Complex right = t[i][m];
      t[i][m - 1] = cr * left + sr * right;
      t[i][m] = -sr * left + std::conj(cr) * right;
    }
    t[m][m - 1] = Complex(0.0, 0.0);
  }
  for (int k = 0; k < 3; ++k) eigen[k] = creal_T{t[k][k].real(), t[k][k].imag()};
}

void generalEigenvalues(const double* matrix, creal_T eigen[3]) {
  Complex a[9];
  for (int k = 0; k < 9; ++k) a[k] = Complex(matrix[k], 0.0);
  Complex w[3];
  Complex vl[1];
  Complex vr[1];
  if (LAPACKE_zgeev(LAPACK_COL_MAJOR, 'N', 'N', 3, a, 3, w, vl, 1, vr, 1) < 0) {
    for (int k = 0; k < 3; ++k) eigen[k] = creal_T{kNaN, 0.0};
    return;
  }
  for (int k = 0; k < 3; ++k) eigen[k] = creal_T{w[k].real(), w[k].imag()};
}

bool exactlySymmetric(const double* m) {
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i <= j; ++i) {
      if (!(m[i + 3 * j] == m[j + 3 * i])) return false;
    }
  }
  return true;
}

// Sum of a list from its first entry on, in order; an empty list sums to 0.
struct OrderedSum {
  double value = 0.0;
  bool started = false;
  void add(double x) {
    value = started ? value + x : x;
    started = true;
  }
};

// Box mode: each face's mean per trajectory weighted by the face's unrounded share of
// N_total, x faces first, the total over the faces divided by box_norm later. A face with no
// trajectories (a share rounded to 0) adds nothing; no face at all sums to 0. Taking each
// face's own count rather than one rounded count for all keeps the rounding of the counts
// out of the result.
void boxColumnSums(const PhaseResults& phases, double sums[3]) {
  const Matrix* faces[3] = {&phases.face_result_x, &phases.face_result_y, &phases.face_result_z};
  OrderedSum total[3];
  for (int f = 0; f < 3; ++f) {
    const int32_T n = rows(faces[f]);
    if (n == 0) continue;
    double face[3];
    columnSums3(faces[f]->data(), n, face);
    for (int c = 0; c < 3; ++c) total[c].add((face[c] / static_cast<double>(n)) * phases.face_share[f]);
  }
  for (int c = 0; c < 3; ++c) sums[c] = total[c].value;
}

struct Averages {
  double out10;
  double out12;
};

// The three axis orientations: out1 read as a 3 x 3 matrix. Only 3 rows are meaningful;
// any other non-zero row count gives NaN averages instead of reading outside out1.
Averages eigenvalueAverages(const KernelParams& params, const emxArray_real_T* out1) {
  const int32_T n = rows(out1);
  creal_T eigen[3];
  eigenvalues3(out1->data, n, eigen);
  const int32_T count = n == 0 ? 0 : 3;
  OrderedSum reciprocal;
  OrderedSum plain;
  for (int32_T k = 0; k < count; ++k) {
    reciprocal.add(1.0 / eigen[k].re);
    plain.add(eigen[k].re);
  }
  const double w = massFactor(params);
  const double p = reciprocal.value;
  const double q = plain.value;
  return {(((p * (w * 0.3333333333333333)) * params.z) * params.e) * 10000.0,
          (((w / (q / 3.0)) * params.z) * params.e) * 10000.0};
}

// The random orientations: the mean of the non-zero rotation factors (NaN counts as
// non-zero); none gives 0 / 0.
Averages meanAverages(const Matrix& rotation_factor) {
  double sum = 0.0;
  double count = 0.0;
  const int32_T n = numel(rotation_factor);
  for (int32_T k = 0; k < n; ++k) {
    const double f = rotation_factor.data()[k];
    if (f != 0.0) {
      sum += f;
      count += 1.0;
    }
  }
  const double mean = sum / count;
  return {mean, mean};
}

// ((((F * A) / average) * 10000) * 1e20) * pi / 4, with A and F formed afresh.
double derivedValue(const KernelParams& params, double average) {
  const double w = massFactor(params);
  const double a = ((w * params.z) * params.e) / params.rho_g;
  const double f = std::sqrt(((params.m_gas * 0.3580986219567645) / params.Kb) / params.T0);
  return (((((f * a) / average) * 10000.0) * 1e20) * kPi) / 4.0;
}

}  // namespace

void eigenvalues3(const double* matrix, int rows, creal_T eigen[3]) {
  if (rows == 0) return;
  bool finite = rows == 3;  // any other shape has no 3 x 3 eigenvalues
  for (int k = 0; finite && k < 9; ++k) finite = std::isfinite(matrix[k]);
  if (!finite) {
    for (int i = 0; i < 3; ++i) eigen[i] = creal_T{kNaN, 0.0};
    return;
  }
  if (exactlySymmetric(matrix)) {
    schurEigenvalues(matrix, eigen);
  } else {
    generalEigenvalues(matrix, eigen);
  }
}

void rotationResult(const KernelParams& params, int rotation, DomainRecord& domain,
                    const PhaseResults& phases, PreparedIon& ion, const KernelOutputs& outputs) {
  double normaliser = domain.sphere_norm;
  double sums[3];
  if (domain.sphere_mode) {
    columnSums3(domain.traj_result.data(), rows(domain.traj_result), sums);
  } else {
    boxColumnSums(phases, sums);
    normaliser = phases.box_norm;
  }
  const int32_T row = rotation - 1;
  for (int32_T c = 0; c < 3; ++c) at(outputs.out1, row, c) = sums[c] / normaliser;
  if (randomOrientations(params)) {
    const double w = massFactor(params);
    ion.rotation_factor.data()[row] =
        (((w / at(outputs.out1, row, 0)) * params.z) * params.e) * 10000.0;
  } else {
    restoreAxisOrder(outputs.out1, row, rotation);
  }
}

void finalStatistics(const KernelParams& params, const PreparedIon& ion, const KernelOutputs& outputs) {
  const Averages averages = randomOrientations(params) ? meanAverages(ion.rotation_factor)
                                                       : eigenvalueAverages(params, outputs.out1);
  *outputs.out12 = averages.out12;
  *outputs.out2 = 1.0;
  *outputs.out3 = 0.0;
  *outputs.out4 = 0.0;
  *outputs.out6 = 0.0;
  *outputs.out8 = 0.0;
  *outputs.out9 = derivedValue(params, averages.out10);
  *outputs.out10 = averages.out10;
  *outputs.out11 = derivedValue(params, averages.out12);
  *outputs.out16 = 0.0;
}

}  // namespace qt
