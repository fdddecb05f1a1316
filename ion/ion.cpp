// Ion preparation, orientation per rotation, charge sites and the total-charge check.
#include "ion/ion.h"

#include <omp.h>

#include <cmath>
#include <limits>

#include "arrays/emx.h"
#include "host/host.h"
#include "numeric/constants.h"
#include "numeric/numeric.h"

// Fortran BLAS from OpenBLAS (32-bit integers).
extern "C" void dgemm_(const char* transa, const char* transb, const int* m, const int* n,
                       const int* k, const double* alpha, const double* a, const int* lda,
                       const double* b, const int* ldb, const double* beta, double* c,
                       const int* ldc);

namespace qt {
namespace {

// A count given as a double, truncated toward zero; NaN and negatives count as none.
int32_T truncatedCount(double value) {
  if (!(value >= 1.0)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int32_T>::max();
  return static_cast<int32_T>(value);
}

void fillConstantRows(PreparedIon& ion, double numberAtoms) {
  const int32_T sentinelCount = truncatedCount(numberAtoms + 1.0);
  fill2(ion.sentinel_row, 1, sentinelCount, kSentinel);
  fill2(ion.sentinel_row_copy, 1, sentinelCount, kSentinel);
  const int32_T ones = truncatedCount(numberAtoms);
  resize1(ion.atom_ones, ones);
  for (int32_T i = 0; i < ones; ++i) ion.atom_ones.data()[i] = 1.0;
}

void fillContactRadii(const emxArray_real_T* table, double r_probe, PreparedIon& ion) {
  const int32_T n = rows(table);
  resize1(ion.contact_radius, n);
  resize1(ion.contact_radius_sq, n);
  for (int32_T i = 0; i < n; ++i) {
    const double radius = at(table, i, 3) + r_probe;
    ion.contact_radius.data()[i] = radius;
    ion.contact_radius_sq.data()[i] = radius * radius;
  }
  // The NaN-ignoring maximum is the one-, two- and many-atom rule alike: the first non-NaN
  // entry, replaced only by strictly larger ones; all NaN gives the first entry. An empty
  // table has no largest radius.
  ion.contact_radius_max =
      n > 0 ? nanMax(ion.contact_radius.data(), n) : std::numeric_limits<double>::quiet_NaN();
}

void fillPartialCharges(const emxArray_real_T* table, PreparedIon& ion) {
  const int32_T n = rows(table);
  if (cols(table) >= 5) {
    resize2(ion.partial_charge, n, 1);
    for (int32_T i = 0; i < n; ++i) ion.partial_charge.data()[i] = at(table, i, 4);
  } else {
    fill2(ion.partial_charge, 1, n, std::numeric_limits<double>::quiet_NaN());
  }
}

// Copies columns 1-3 and subtracts the centroid; the sums divide by Number_atoms. Each sum
// starts from the first row (not from 0), so a column of -0.0 keeps its sign.
void fillCentredCoordinates(const emxArray_real_T* table, double numberAtoms, PreparedIon& ion) {
  const int32_T n = rows(table);
  resize2(ion.atom_xyz, n, 3);
  for (int32_T k = 0; k < 3; ++k) {
    double sum = 0.0;
    for (int32_T i = 0; i < n; ++i) {
      const double v = at(table, i, k);
      at(ion.atom_xyz, i, k) = v;
      sum = i == 0 ? v : sum + v;
    }
    const double centre = sum / numberAtoms;
    for (int32_T i = 0; i < n; ++i) at(ion.atom_xyz, i, k) -= centre;
  }
}

// While it lives, the BLAS routines called on this thread run on it alone. The OpenMP builds
// of OpenBLAS split a product over omp_get_max_threads() threads: an N x 3 by 3 x 3 product
// of a large ion (109710 atoms) took about 12 ms on 15 threads against 0.4 ms on one, and
// gave the same bits. The caller's thread count comes back afterwards.
class OneBlasThread {
 public:
  OneBlasThread() : saved_(omp_get_max_threads()) { omp_set_num_threads(1); }
  ~OneBlasThread() { omp_set_num_threads(saved_); }
  OneBlasThread(const OneBlasThread&) = delete;
  OneBlasThread& operator=(const OneBlasThread&) = delete;

 private:
  int saved_;
};

// product = xyz * rotation (N x 3 times 3 x 3), no transposes, alpha 1, beta 0.
void multiplyBy(const Matrix& xyz, const double rotation[9], Matrix& product) {
  const int m = rows(xyz);
  const int three = 3;
  const double one = 1.0;
  const double zero = 0.0;
  dgemm_("N", "N", &m, &three, &three, &one, xyz.data(), &m, rotation, &three, &zero,
         product.data(), &m);
}

// Three draws, in this order, then atom_xyz * Rx * Ry * Rz as three successive products.
void rotateRandomly(PreparedIon& ion, RngStream& stream) {
  const double theta1 = (rng_uniform(stream) * 2.0) * kPi;
  const double theta2 = (rng_uniform(stream) * 2.0) * kPi;
  const double theta3 = (rng_uniform(stream) * 2.0) * kPi;
  const int32_T n = rows(ion.atom_xyz);
  if (n == 0) return;
  const double c1 = std::cos(theta1), s1 = std::sin(theta1);
  const double c2 = std::cos(theta2), s2 = std::sin(theta2);
  const double c3 = std::cos(theta3), s3 = std::sin(theta3);
  // Column-major.
  const double rx[9] = {1.0, 0.0, 0.0, 0.0, c2, s2, 0.0, -s2, c2};
  const double ry[9] = {c1, 0.0, -s1, 0.0, 1.0, 0.0, s1, 0.0, c1};
  const double rz[9] = {c3, s3, 0.0, -s3, c3, 0.0, 0.0, 0.0, 1.0};
  resize2(ion.orient_scratch, n, 3);
  const OneBlasThread oneThread;
  multiplyBy(ion.atom_xyz, rx, ion.orient_scratch);
  multiplyBy(ion.orient_scratch, ry, ion.atom_xyz);
  multiplyBy(ion.atom_xyz, rz, ion.orient_scratch);
  const int32_T count = 3 * n;
  for (int32_T k = 0; k < count; ++k) ion.atom_xyz.data()[k] = ion.orient_scratch.data()[k];
}

// New columns (2, 3, 1) of the old ones.
void permuteAxes(Matrix& xyz) {
  const int32_T n = rows(xyz);
  for (int32_T i = 0; i < n; ++i) {
    const double x = at(xyz, i, 0);
    at(xyz, i, 0) = at(xyz, i, 1);
    at(xyz, i, 1) = at(xyz, i, 2);
    at(xyz, i, 2) = x;
  }
}

void checkTotalCharge(const Matrix& charge_q, double z) {
  double sum = 0.0;
  const int32_T n = numel(charge_q);
  for (int32_T j = 0; j < n; ++j) sum += charge_q.data()[j];
  const double mismatch = std::fabs(1.0 - sum / z);
  if (mismatch >= 0.08) host::consolePrint(kChargeMismatchLine);
}

}  // namespace

int rotationCount(const KernelParams& params) { return truncatedCount(params.n_rotations); }

void PreparedIon::releaseWorkingArrays() {
  for (Matrix* a : {&orient_scratch, &charge_q, &charge_pos_m, &charged_idx, &atom_ones, &sentinel_row_copy,
                    &sentinel_row, &atom_xyz, &partial_charge, &contact_radius_sq, &contact_radius}) {
    a->release();
  }
}

void prepareIon(const KernelParams& params, const KernelOutputs& outputs, PreparedIon& ion,
                RngStream& main_stream) {
  rng_seed(main_stream, params.seedn);
  const emxArray_real_T* table = params.DATA_atoms;
  const int32_T n_rot = rotationCount(params);
  fillContactRadii(table, params.r_probe, ion);
  fillPartialCharges(table, ion);
  fill2(outputs.out1, n_rot, 3, 0.0);
  fill2(ion.rotation_factor, 1, n_rot, 0.0);
  *outputs.out7 = 0.0;
  fillConstantRows(ion, params.Number_atoms);
  fillCentredCoordinates(table, params.Number_atoms, ion);
  if (n_rot >= 1) ion.seed_angle = params.seedn * 1e9;
}

void orientIon(const KernelParams& params, int rotation, PreparedIon& ion, RngStream& main_stream) {
  if (randomOrientations(params)) {
    rotateRandomly(ion, main_stream);
  } else if (rotation == 2 || rotation == 3) {
    permuteAxes(ion.atom_xyz);
  }
}

void chargeSites(const KernelParams& params, PreparedIon& ion) {
  const Matrix& charges = ion.partial_charge;
  const int32_T n = numel(charges);
  int32_T n_q = 0;
  for (int32_T i = 0; i < n; ++i) {
    if (!std::isnan(charges.data()[i])) ++n_q;
  }
  if (n_q == 0) {
    // The whole charge sits at the centroid, the origin of the centred coordinates.
    fill2(ion.charged_idx, 1, 1, 1.0);
    fill2(ion.charge_pos_m, 1, 3, 0.0);
    fill2(ion.charge_q, 1, 1, params.z);
  } else {
    resize2(ion.charged_idx, n_q, 1);
    resize2(ion.charge_pos_m, n_q, 3);
    resize2(ion.charge_q, n_q, 1);
    int32_T j = 0;
    for (int32_T i = 0; i < n; ++i) {
      if (std::isnan(charges.data()[i])) continue;
      ion.charged_idx.data()[j] = static_cast<double>(i + 1);
      for (int32_T k = 0; k < 3; ++k) at(ion.charge_pos_m, j, k) = 1e-10 * at(ion.atom_xyz, i, k);
      ion.charge_q.data()[j] = charges.data()[i];
      ++j;
    }
  }
  checkTotalCharge(ion.charge_q, params.z);
}

}  // namespace qt
