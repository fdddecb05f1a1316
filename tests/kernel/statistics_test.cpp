/*
 * Checks how the kernel turns trajectory rows into results, in two stages. `qt::rotationResult`
 * reduces one rotation's rows to a row of out1 and, outside eigenvalue mode, a rotation factor;
 * `qt::finalStatistics` then averages either the factors or the reciprocals of out1's eigenvalues
 * into the scalar results. `RezuvoVE` picks the route: 1 here for the factor mean, 0 for the
 * eigenvalues from `qt::eigenvalues3`. Many expectations use exact equality, so the order of the
 * floating-point operations is part of what is tested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <vector>

#include "kernel/statistics.h"
#include "support.h"

namespace {

using kerneltest::kNaN;
using kerneltest::ResultStore;
using kerneltest::TestContext;
using qt::at;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793;

// With the values of `physicalParams` this is sqrt(4.65173e-26 / 3.0e-25 + 1), about 1.0747. It
// enters exact comparisons, so rearranging the expression can break them in the last bit.
double massFactor(const qt::KernelParams& p) { return std::sqrt(p.m_gas / p.m_w + 1.0); }

class RotationResultTest : public ::testing::Test {
 protected:
  // Sizes out1 and the factors for three rotations and zeroes both, so a test can tell which
  // entries a call has written.
  RotationResultTest() {
    params = kerneltest::physicalParams(nullptr);
    params.n_rotations = 3.0;
    qt::resize2(store.out1, 3, 3);
    for (int k = 0; k < 9; ++k) store.out1->data[k] = 0.0;
    ion.rotation_factor = TestContext::owned({{0.0, 0.0, 0.0}});
    domain.traj_result = TestContext::owned({});
    phases.face_result_x = TestContext::owned({});
    phases.face_result_y = TestContext::owned({});
    phases.face_result_z = TestContext::owned({});
  }
  // Takes the rotation number counted from 1, as the kernel does, while `at` counts rows from 0.
  std::vector<double> out1Row(int r) const {
    return {at(store.out1, r - 1, 0), at(store.out1, r - 1, 1), at(store.out1, r - 1, 2)};
  }
  // The explicit 3 columns keep an empty `rowList` a 0 x 3 array; without them it would have no
  // columns at all.
  void sphereRotation(int r, const std::vector<std::vector<double>>& rowList, double norm) {
    domain.traj_result = TestContext::owned(rowList, 3);
    domain.sphere_mode = true;
    domain.sphere_norm = norm;
    qt::rotationResult(params, r, domain, phases, ion, store.outputs());
  }

  // Must stay declared before `store`, whose constructor allocates out1 on this context; the store
  // itself never frees that array.
  TestContext context;
  ResultStore store{context};
  qt::KernelParams params{};
  qt::PreparedIon ion;
  qt::DomainRecord domain;
  qt::PhaseResults phases;
};

TEST_F(RotationResultTest, SphereModeSumsRowsInOrderAndFormsTheRotationFactor) {
  // In row order the first column sums to 1; pairwise or reversed sums give 0.
  sphereRotation(2, {{1e16, 2.0, 3.0}, {1.0, 4.0, 6.0}, {-1e16, 0.0, 0.0}, {1.0, 0.0, 0.0}}, 4.0);
  // Doubles near 1e16 are 2 apart, so 1e16 + 1 rounds back to 1e16; subtracting 1e16 leaves 0, the
  // last 1 gives 1, and 1 / 4 is 0.25. The other columns are 6 / 4 and 9 / 4.
  EXPECT_EQ(out1Row(2), (std::vector<double>{0.25, 1.5, 2.25}));
  EXPECT_EQ(out1Row(1), (std::vector<double>{0.0, 0.0, 0.0}));
  const double w = massFactor(params);
  // Rotation 2 fills index 1. The brackets repeat the evaluation order, which the exact comparison
  // depends on.
  EXPECT_EQ(ion.rotation_factor.data()[1], (((w / 0.25) * params.z) * params.e) * 10000.0);
  EXPECT_EQ(ion.rotation_factor.data()[0], 0.0);
}

// Each face's mean per trajectory counts with the face's unrounded share: 2 x trajectories
// for a share of 1.5, none for y's 0.4 (nothing added, no 0 / 0), 1 z trajectory for 0.5.
// Dividing the plain sum over all rows by a normaliser of the rounded x count instead would
// give (12, 15, 19) / 2.
TEST_F(RotationResultTest, BoxModeWeightsEachFaceMeanByItsUnroundedShare) {
  domain.sphere_mode = false;
  domain.sphere_norm = 1e9;  // must not be used
  phases.face_result_x = TestContext::owned({{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}});
  // A share of 0.4 goes with no launched trajectory, so this face has no rows and its mean must
  // not be formed.
  phases.face_result_y = TestContext::owned({}, 3);
  phases.face_result_z = TestContext::owned({{7.0, 8.0, 10.0}});
  phases.face_share[0] = 1.5;
  phases.face_share[1] = 0.4;
  phases.face_share[2] = 0.5;
  phases.box_norm = 2.0;
  qt::rotationResult(params, 1, domain, phases, ion, store.outputs());
  // The x means (2.5, 3.5, 4.5) times 1.5 give (3.75, 5.25, 6.75), and the z row times 0.5 gives
  // (3.5, 4, 5). Their sum (7.25, 9.25, 11.75) over the norm 2 is the expected row.
  EXPECT_EQ(out1Row(1), (std::vector<double>{3.625, 4.625, 5.875}));
  const double w = massFactor(params);
  EXPECT_EQ(ion.rotation_factor.data()[0], (((w / 3.625) * params.z) * params.e) * 10000.0);

  // Faces whose trajectories all hand over -0.0 along x keep the sign, as in sphere mode.
  phases.face_result_x = TestContext::owned({{-0.0, 1.0, 1.0}});
  phases.face_result_z = TestContext::owned({{-0.0, 1.0, 1.0}});
  qt::rotationResult(params, 2, domain, phases, ion, store.outputs());
  // The y face is still empty and must be skipped outright: adding even +0.0 for it would turn the
  // sum into +0.0 and the factor below into +Inf.
  EXPECT_TRUE(std::signbit(at(store.out1, 1, 0)));
  EXPECT_EQ(ion.rotation_factor.data()[1], -kInf);
}

TEST_F(RotationResultTest, EigenvalueModePutsRotationsTwoAndThreeBackInAxisOrder) {
  params.RezuvoVE = 0.0;
  for (int r = 1; r <= 3; ++r) sphereRotation(r, {{1.0, 2.0, 3.0}}, 1.0);
  EXPECT_EQ(out1Row(1), (std::vector<double>{1.0, 2.0, 3.0}));
  // The values are shifted cyclically so that a rotation's first component lands in the column of
  // its own number: column 2 here, column 3 for rotation 3.
  EXPECT_EQ(out1Row(2), (std::vector<double>{3.0, 1.0, 2.0}));
  EXPECT_EQ(out1Row(3), (std::vector<double>{2.0, 3.0, 1.0}));
  // In eigenvalue mode the factors keep their initial zeros.
  EXPECT_EQ(std::vector<double>(ion.rotation_factor.data(), ion.rotation_factor.data() + 3),
            std::vector<double>(3, 0.0));
}

// A zero drag makes the factor w / 0 = +Inf. It is not zero, so the average keeps it, and the
// cross sections, which vary as the reciprocal of the average, become exactly 0.
TEST_F(RotationResultTest, ZeroMomentumAlongXGivesInfiniteAverageAndZeroCrossSection) {
  params.n_rotations = 1.0;
  ion.rotation_factor = TestContext::owned({{0.0}});
  sphereRotation(1, {{0.0, 1.0, 1.0}}, 3.0);
  EXPECT_EQ(ion.rotation_factor.data()[0], kInf);
  qt::finalStatistics(params, ion, store.outputs());
  EXPECT_EQ(store.out10, kInf);
  EXPECT_EQ(store.out12, kInf);
  EXPECT_EQ(store.out9, 0.0);
  EXPECT_EQ(store.out11, 0.0);
}

// Column sums start from the first row: trajectories that all hand over -0.0 along x
// leave out1(r, 1) = -0.0 and the rotation factor -Inf (a sum started from +0 would give
// +0.0 and +Inf). An empty result array sums to +0.
TEST_F(RotationResultTest, ColumnOfNegativeZerosSumsToNegativeZero) {
  sphereRotation(1, {{-0.0, -0.0, 0.0}, {-0.0, 0.0, -0.0}}, 2.0);
  EXPECT_TRUE(std::signbit(at(store.out1, 0, 0)));
  // One +0.0 among the rows is enough to make the sum +0.0, in whichever order the two zeros come.
  EXPECT_FALSE(std::signbit(at(store.out1, 0, 1)));
  EXPECT_FALSE(std::signbit(at(store.out1, 0, 2)));
  EXPECT_EQ(ion.rotation_factor.data()[0], -kInf);
  sphereRotation(2, {}, 2.0);
  EXPECT_EQ(out1Row(2), (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_FALSE(std::signbit(at(store.out1, 1, 0)));
}

// ---- eigenvalues -------------------------------------------------------------------

std::vector<double> columnMajor(const std::vector<std::vector<double>>& m) {
  // Entry (i, j) goes to index i + 3 j, so row 2, column 1 is index 5.
  std::vector<double> v(9);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) v[i + 3 * j] = m[i][j];
  }
  return v;
}

// Sorting frees the tests from the order in which the eigenvalues come back. It also drops the
// pairing with the imaginary parts, which have to be checked separately.
std::vector<double> sortedRealParts(const creal_T e[3]) {
  std::vector<double> v = {e[0].re, e[1].re, e[2].re};
  std::sort(v.begin(), v.end());
  return v;
}

// The upper 2 x 2 block has eigenvalues 2 - 1 and 2 + 1; the 5 is uncoupled.
TEST(Eigenvalues3, SymmetricMatrixThroughTheSchurForm) {
  const std::vector<double> m = columnMajor({{2.0, 1.0, 0.0}, {1.0, 2.0, 0.0}, {0.0, 0.0, 5.0}});
  creal_T e[3];
  qt::eigenvalues3(m.data(), 3, e);
  const std::vector<double> re = sortedRealParts(e);
  EXPECT_NEAR(re[0], 1.0, 1e-14);
  EXPECT_NEAR(re[1], 3.0, 1e-14);
  EXPECT_NEAR(re[2], 5.0, 1e-14);
  for (const creal_T& v : e) EXPECT_EQ(v.im, 0.0);
}

TEST(Eigenvalues3, DenseSymmetricMatrixMatchesItsTraceAndDeterminant) {
  const std::vector<double> m = columnMajor({{4.0, -1.5, 0.5}, {-1.5, 3.0, 2.0}, {0.5, 2.0, -1.0}});
  creal_T e[3];
  qt::eigenvalues3(m.data(), 3, e);
  // Expansion along the first row: -28 + 0.75 - 2.25 = -29.5. The trace is 4 + 3 - 1 = 6.
  const double det = 4.0 * (3.0 * -1.0 - 4.0) + 1.5 * (-1.5 * -1.0 - 1.0) + 0.5 * (-3.0 - 1.5);
  EXPECT_NEAR(e[0].re + e[1].re + e[2].re, 6.0, 1e-13);
  EXPECT_NEAR(e[0].re * e[1].re * e[2].re, det, 1e-12);
  for (const creal_T& v : e) EXPECT_EQ(v.im, 0.0);
}

// The upper block gives the pair 1 + 2i and 1 - 2i, and the last diagonal entry the real
// eigenvalue 3.
TEST(Eigenvalues3, NonSymmetricMatrixWithAComplexPair) {
  const std::vector<double> m = columnMajor({{1.0, -2.0, 0.0}, {2.0, 1.0, 0.0}, {0.0, 0.0, 3.0}});
  creal_T e[3];
  qt::eigenvalues3(m.data(), 3, e);
  std::vector<double> im = {e[0].im, e[1].im, e[2].im};
  std::sort(im.begin(), im.end());
  EXPECT_NEAR(im[0], -2.0, 1e-14);
  EXPECT_NEAR(im[1], 0.0, 1e-14);
  EXPECT_NEAR(im[2], 2.0, 1e-14);
  const std::vector<double> re = sortedRealParts(e);
  EXPECT_NEAR(re[0], 1.0, 1e-14);
  EXPECT_NEAR(re[1], 1.0, 1e-14);
  EXPECT_NEAR(re[2], 3.0, 1e-14);
}

// The parameter is a column-major index and the value put there.
class NonFiniteEntry : public ::testing::TestWithParam<std::pair<int, double>> {};

// One bad entry, infinite or NaN, must spoil all three eigenvalues, including those of rows it
// does not touch.
TEST_P(NonFiniteEntry, GivesNaNEigenvalues) {
  std::vector<double> m = columnMajor({{1.0, 0.0, 0.0}, {0.0, 2.0, 0.0}, {0.0, 0.0, 3.0}});
  m[GetParam().first] = GetParam().second;
  creal_T e[3];
  qt::eigenvalues3(m.data(), 3, e);
  for (const creal_T& v : e) {
    EXPECT_TRUE(std::isnan(v.re));
    EXPECT_EQ(v.im, 0.0);
  }
}

// Indices 0 and 8 are on the diagonal, 5 is below it (row 2, column 1) and 3 above it (row 0,
// column 1).
INSTANTIATE_TEST_SUITE_P(Entries, NonFiniteEntry,
                         ::testing::Values(std::make_pair(0, kNaN), std::make_pair(5, kInf),
                                           std::make_pair(8, -kInf), std::make_pair(3, kNaN)));

// With zero rows the null matrix must not be read, and the marker 7 must survive.
TEST(Eigenvalues3, NoRowsNoEigenvalues) {
  creal_T e[3] = {{7.0, 7.0}, {7.0, 7.0}, {7.0, 7.0}};
  qt::eigenvalues3(nullptr, 0, e);
  EXPECT_EQ(e[0].re, 7.0);
}

// ---- final statistics --------------------------------------------------------------

class FinalStatisticsTest : public ::testing::Test {
 protected:
  FinalStatisticsTest() { params = kerneltest::physicalParams(nullptr); }
  // Replaces out1 with the given matrix, one row per rotation. The swap has to come before
  // `outputs()`, which copies the pointer. The factors are all zero, which would average to NaN,
  // so a finite result can only come from out1.
  void eigenvalueMode(const std::vector<std::vector<double>>& out1) {
    params.RezuvoVE = 0.0;
    params.n_rotations = static_cast<double>(out1.size());
    emxFree_real_T(&store.out1);
    store.out1 = context.matrix(out1, 3);
    ion.rotation_factor = TestContext::owned({std::vector<double>(out1.size(), 0.0)});
    qt::finalStatistics(params, ion, store.outputs());
  }
  // Sets only the factors; out1 stays as the fixture created it.
  void meanMode(const std::vector<double>& factors) {
    params.RezuvoVE = 1.0;
    params.n_rotations = static_cast<double>(factors.size());
    ion.rotation_factor = TestContext::owned({factors});
    qt::finalStatistics(params, ion, store.outputs());
  }
  // (3/16) sqrt(2 pi m_gas / (Kb T0)) w z e / rho_g 1e24
  double closedFormProduct() const {
    // A cross section is inversely proportional to its mobility, so their product does not depend
    // on the drag and one value serves both pairs, out9 with out10 and out11 with out12.
    return (3.0 / 16.0) * std::sqrt(2.0 * kPi * params.m_gas / (params.Kb * params.T0)) * massFactor(params) *
           params.z * params.e / params.rho_g * 1e24;
  }
  // The store starts at -7, so these values also prove that the call wrote them.
  void expectConstants() const {
    EXPECT_EQ(store.out2, 1.0);
    EXPECT_EQ(store.out3, 0.0);
    EXPECT_EQ(store.out4, 0.0);
    EXPECT_EQ(store.out6, 0.0);
    EXPECT_EQ(store.out8, 0.0);
    EXPECT_EQ(store.out16, 0.0);
    EXPECT_EQ(store.out7, -7.0);  // not written here
  }
  void expectAllAveragesNaN() const {
    EXPECT_TRUE(std::isnan(store.out9));
    EXPECT_TRUE(std::isnan(store.out10));
    EXPECT_TRUE(std::isnan(store.out11));
    EXPECT_TRUE(std::isnan(store.out12));
  }

  TestContext context;
  ResultStore store{context};
  qt::KernelParams params{};
  qt::PreparedIon ion;
};

TEST_F(FinalStatisticsTest, DiagonalMatrixGivesTheClosedForms) {
  const double a = 2.5e-3, b = 4.0e-3, c = 7.25e-3;
  eigenvalueMode({{a, 0.0, 0.0}, {0.0, b, 0.0}, {0.0, 0.0, c}});
  const double w = massFactor(params);
  const double p = (1.0 / a + 1.0 / b) + 1.0 / c;
  const double q = (a + b) + c;
  // out10 averages the reciprocals of the eigenvalues, while out12 takes the reciprocal of their
  // mean: 1 / a to 1 / c are 400, 250 and about 137.9, mean 262.6, against 1 / 0.004583 = 218.2.
  // The factor 0.3333333333333333 is multiplied into w first; dividing by 3 at the end could
  // differ in the last bit.
  EXPECT_EQ(store.out10, (((p * (w * 0.3333333333333333)) * params.z) * params.e) * 10000.0);
  EXPECT_EQ(store.out12, (((w / (q / 3.0)) * params.z) * params.e) * 10000.0);
  EXPECT_NEAR(store.out9 * store.out10 / closedFormProduct(), 1.0, 1e-12);
  EXPECT_NEAR(store.out11 * store.out12 / closedFormProduct(), 1.0, 1e-12);
  expectConstants();
}

TEST_F(FinalStatisticsTest, ComplexPairEntersThroughItsRealPart) {
  eigenvalueMode({{1.0, -2.0, 0.0}, {2.0, 1.0, 0.0}, {0.0, 0.0, 3.0}});
  const double w = massFactor(params);
  const double scale = params.z * params.e * 10000.0;
  // The eigenvalues are 1 + 2i, 1 - 2i and 3. Each of the pair counts as 1 / 1, not as the real
  // part of 1 / (1 + 2i), which is 0.2. The mean for out12 is 5 / 3.
  EXPECT_NEAR(store.out10 / ((1.0 + 1.0 + 1.0 / 3.0) * (w / 3.0) * scale), 1.0, 1e-14);
  EXPECT_NEAR(store.out12 / (w / (5.0 / 3.0) * scale), 1.0, 1e-14);
}

TEST_F(FinalStatisticsTest, NonFiniteMatrixGivesNaNResults) {
  eigenvalueMode({{1.0, 0.0, 0.0}, {0.0, kNaN, 0.0}, {0.0, 0.0, 3.0}});
  expectAllAveragesNaN();
  expectConstants();
}

// The eigenvalue statistics are defined for three rotations; other counts give NaN
// averages instead of reading outside out1.
TEST_F(FinalStatisticsTest, EigenvalueModeWithTwoRotationsGivesNaN) {
  eigenvalueMode({{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}});
  expectAllAveragesNaN();
}

struct MeanCase {
  std::vector<double> factors;
  double expected;  // NaN: the averages are NaN
};

// GoogleTest uses this to print the parameter; without it, it would dump the struct's raw bytes.
void PrintTo(const MeanCase& c, std::ostream* os) {
  *os << c.factors.size() << " factors";
}

class MeanMode : public FinalStatisticsTest, public ::testing::WithParamInterface<MeanCase> {};

// Zero factors are left out of both the sum and the count.
TEST_P(MeanMode, AveragesTheNonZeroFactors) {
  meanMode(GetParam().factors);
  // NaN compares unequal to itself, so `EXPECT_EQ` could not check this case.
  if (std::isnan(GetParam().expected)) {
    expectAllAveragesNaN();
  } else {
    EXPECT_EQ(store.out10, GetParam().expected);
    EXPECT_EQ(store.out12, GetParam().expected);
  }
  expectConstants();
}

// (2 + 6) / 2 = 4 with the zero skipped. All zeros or no factors leave nothing to average, hence
// NaN; -0.0 counts as zero, but a NaN factor does not and carries through.
INSTANTIATE_TEST_SUITE_P(Factors, MeanMode,
                         ::testing::Values(MeanCase{{2.0, 0.0, 6.0}, 4.0}, MeanCase{{0.0, 0.0, 0.0}, kNaN},
                                           MeanCase{{}, kNaN}, MeanCase{{kNaN, 2.0}, kNaN},
                                           MeanCase{{-0.0, 3.0}, 3.0}, MeanCase{{5.0}, 5.0}));

TEST_F(FinalStatisticsTest, DerivedValuesFollowTheirClosedFormProduct) {
  meanMode({1.7, 2.3, 0.0});
  // (1.7 + 2.3) / 2, the zero being skipped.
  EXPECT_EQ(store.out10, 2.0);
  EXPECT_NEAR(store.out9 * store.out10 / closedFormProduct(), 1.0, 1e-12);
  EXPECT_NEAR(store.out11 * store.out12 / closedFormProduct(), 1.0, 1e-12);
  EXPECT_EQ(store.out9, store.out11);
}

TEST_F(FinalStatisticsTest, TemperatureAndBoltzmannConstantChangeOnlyTheDerivedValues) {
  meanMode({1.7, 2.3});
  const double out9 = store.out9, out10 = store.out10, out12 = store.out12;
  params.T0 *= 2.0;
  params.Kb *= 1.5;
  qt::finalStatistics(params, ion, store.outputs());
  EXPECT_EQ(store.out10, out10);
  EXPECT_EQ(store.out12, out12);
  // Kb T0 grows by 2 x 1.5 = 3 and enters as 1 / sqrt(Kb T0), so the cross section falls to about
  // 0.577 of its value.
  EXPECT_NEAR(store.out9 / out9, 1.0 / std::sqrt(3.0), 1e-14);
  EXPECT_EQ(store.out11, store.out9);
}

}  // namespace
