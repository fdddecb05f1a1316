/*
 * Checks the two steps that turn an atom table into the ion used by a calculation: preparation
 * (centring, contact radii, result sizes, seeding) and the per-rotation work of orienting the ion
 * and listing its charges. prepareIon has to run first, because it fills the PreparedIon and
 * restarts the random stream that orientIon and chargeSites then work from or beside. orientIon
 * rewrites atom_xyz in place, so the tests copy coordinates out before the next rotation. Expected
 * random numbers come from separately seeded streams, which shows how many draws each step took.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "ion/ion.h"
#include "numeric/rng.h"
#include "support.h"

namespace {

using kerneltest::ConsoleCapture;
using kerneltest::kNaN;
using kerneltest::ResultStore;
using kerneltest::TestContext;
using qt::at;

constexpr double kPi = 3.141592653589793;

// Four atoms, not coplanar, columns x y z radius charge.
const std::vector<std::vector<double>> kTetra = {
    {1.0, 2.0, 3.0, 1.7, 0.25},
    {-2.0, 0.5, 1.0, 1.2, kNaN},
    {0.5, -1.5, 2.5, 1.5, 0.75},
    {3.0, 1.0, -2.0, 1.1, kNaN},
};

// Holds one ion with its stream and result store. Members are built in declaration order, and
// store is made from context, so context has to stay ahead of it.
class IonTest : public ::testing::Test {
 protected:
  void prepare(const std::vector<std::vector<double>>& table, int columns = -1) {
    params = kerneltest::physicalParams(context.matrix(table, columns));
    prepareWith(params);
  }
  // Keeps a copy of p in params, which the tests later pass to orientIon and chargeSites. A change
  // made to the caller's own record after this point does not reach them.
  void prepareWith(const qt::KernelParams& p) {
    params = p;
    qt::prepareIon(params, store.outputs(), ion, main_stream);
  }
  // Returns a copy, so a column read before a rotation keeps its values when atom_xyz is
  // rewritten.
  std::vector<double> column(const qt::Matrix& a, int c) const {
    std::vector<double> v;
    for (int i = 0; i < qt::rows(a); ++i) v.push_back(at(a, i, c));
    return v;
  }
  std::vector<double> values(const qt::Matrix& a) const {
    return std::vector<double>(a.data(), a.data() + qt::numel(a));
  }
  std::vector<double> values(const emxArray_real_T* a) const {
    return std::vector<double>(a->data, a->data + qt::numel(a));
  }
  TestContext context;
  ResultStore store{context};
  qt::KernelParams params{};
  qt::PreparedIon ion;
  qt::RngStream main_stream;
};

// The n-th draw (1-based) of a stream seeded with seed.
double referenceDraw(double seed, int n) {
  // Starts a new stream on every call and discards the first n - 1 draws, so it neither depends on
  // nor advances the stream under test.
  qt::RngStream s;
  qt::rng_seed_state(s, qt::rng_seed_word(seed));
  double u = 0.0;
  for (int k = 0; k < n; ++k) u = qt::rng_uniform(s);
  return u;
}

TEST_F(IonTest, CentresOnTheCentroidAndFormsRadii) {
  prepare(kTetra);
  // The terms are added in row order, as the bracketing shows, because the comparisons below are
  // exact and another order could round differently. The centroid is (0.625, 0.5, 1.125).
  const double centre[3] = {(((1.0 + -2.0) + 0.5) + 3.0) / 4.0, (((2.0 + 0.5) + -1.5) + 1.0) / 4.0,
                            (((3.0 + 1.0) + 2.5) + -2.0) / 4.0};
  ASSERT_EQ(qt::rows(ion.atom_xyz), 4);
  ASSERT_EQ(qt::cols(ion.atom_xyz), 3);
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 3; ++k) EXPECT_EQ(at(ion.atom_xyz, i, k), kTetra[i][k] - centre[k]);
    // 1.5 is the probe radius in these parameters, so the first atom gets 1.7 + 1.5 = 3.2.
    const double radius = kTetra[i][3] + 1.5;
    EXPECT_EQ(ion.contact_radius.data()[i], radius);
    EXPECT_EQ(ion.contact_radius_sq.data()[i], radius * radius);
  }
  EXPECT_EQ(ion.contact_radius_max, 1.7 + 1.5);
  // The table itself is left as it was.
  EXPECT_EQ(at(params.DATA_atoms, 0, 0), 1.0);
}

TEST_F(IonTest, SizesResultsAndConstantRowsAndSeeds) {
  qt::KernelParams p = kerneltest::physicalParams(context.matrix(kTetra));
  // Truncated to 2, which gives out1 2 x 3 = 6 zeros and rotation_factor 1 x 2.
  p.n_rotations = 2.7;
  p.seedn = 12.0;
  // A leftover value, so the zero expected below must have been written by the preparation.
  store.out7 = 99.0;
  // Seeded differently from seedn on purpose: the last check can pass only if the preparation
  // seeds the stream again.
  qt::rng_seed(main_stream, 1.0);
  prepareWith(p);
  EXPECT_EQ(qt::rows(store.out1), 2);
  EXPECT_EQ(qt::cols(store.out1), 3);
  EXPECT_EQ(values(store.out1), std::vector<double>(6, 0.0));
  EXPECT_EQ(qt::rows(ion.rotation_factor), 1);
  EXPECT_EQ(values(ion.rotation_factor), std::vector<double>(2, 0.0));
  EXPECT_EQ(store.out7, 0.0);
  EXPECT_EQ(qt::rows(ion.sentinel_row), 1);
  // Five entries for four atoms: the row is one longer than Number_atoms.
  EXPECT_EQ(values(ion.sentinel_row), std::vector<double>(5, 1000.0));
  EXPECT_EQ(values(ion.sentinel_row_copy), std::vector<double>(5, 1000.0));
  // Equal contents but separate storage, so a write to one row leaves the other alone.
  EXPECT_NE(ion.sentinel_row.data(), ion.sentinel_row_copy.data());
  EXPECT_EQ(values(ion.atom_ones), std::vector<double>(4, 1.0));
  EXPECT_EQ(ion.seed_angle, 12.0 * 1e9);
  // The preparation restarted the main stream from seedn.
  EXPECT_EQ(qt::rng_uniform(main_stream), referenceDraw(12.0, 1));
}

TEST_F(IonTest, NoRotationsLeavesEmptyResultsAndNoSeedAngle) {
  qt::KernelParams p = kerneltest::physicalParams(context.matrix(kTetra));
  p.n_rotations = 0.0;
  prepareWith(p);
  EXPECT_EQ(qt::rows(store.out1), 0);
  // The three columns remain even with no rows, so the result is 0 x 3 and not 0 x 0.
  EXPECT_EQ(qt::cols(store.out1), 3);
  EXPECT_EQ(qt::numel(ion.rotation_factor), 0);
  EXPECT_EQ(ion.seed_angle, 0.0);
}

// The centroid and the constant rows follow Number_atoms, the other arrays the table.
TEST_F(IonTest, CentroidDividesByNumberAtoms) {
  qt::KernelParams p = kerneltest::physicalParams(context.matrix({{2.0, 4.0, 6.0, 1.0}, {4.0, 8.0, 10.0, 1.0}}));
  // Larger than the two rows of the table, to tell the two counts apart. The x sum 6 gives 6 / 4 =
  // 1.5 and the z sum 16 gives 4, while the constant arrays get 4 + 1 and 4 entries.
  p.Number_atoms = 4.0;
  prepareWith(p);
  EXPECT_EQ(column(ion.atom_xyz, 0), (std::vector<double>{2.0 - 1.5, 4.0 - 1.5}));
  EXPECT_EQ(column(ion.atom_xyz, 2), (std::vector<double>{6.0 - 4.0, 10.0 - 4.0}));
  EXPECT_EQ(qt::numel(ion.sentinel_row), 5);
  EXPECT_EQ(qt::numel(ion.atom_ones), 4);
  EXPECT_EQ(qt::numel(ion.contact_radius), 2);
}

// A coordinate column of -0.0 sums to -0.0 (the sum starts from the first row, not from
// +0), so its centroid is -0.0 and the centred entries become -0.0 - (-0.0) = +0.0.
TEST_F(IonTest, CentroidSumOfNegativeZerosKeepsItsSign) {
  prepare({{1.0, -0.0, 2.0, 1.0}, {3.0, -0.0, 2.0, 1.0}});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(at(ion.atom_xyz, i, 1), 0.0);
    // The comparison above accepts either zero, so the sign needs its own check. A sum started
    // from +0 would give a centroid of +0, and -0.0 - 0.0 = -0.0 would fail here.
    EXPECT_FALSE(std::signbit(at(ion.atom_xyz, i, 1))) << "row " << i;
  }
}

TEST_F(IonTest, SingleAtomSitsAtTheOrigin) {
  prepare({{3.1, -4.7, 0.3, 1.6}});
  EXPECT_NEAR(at(ion.atom_xyz, 0, 0), 0.0, 1e-15);
  EXPECT_NEAR(at(ion.atom_xyz, 0, 1), 0.0, 1e-15);
  EXPECT_NEAR(at(ion.atom_xyz, 0, 2), 0.0, 1e-15);
  EXPECT_EQ(ion.contact_radius_max, 1.6 + 1.5);
}

struct RadiusCase {
  std::vector<double> radii;
  double expected;  // before adding r_probe; NaN: the result is NaN
};

void PrintTo(const RadiusCase& c, std::ostream* os) { *os << c.radii.size() << " radii"; }

// Joins the ion fixture with a test parameter, so prepare() and GetParam() are both at hand.
class ContactRadiusMax : public IonTest, public ::testing::WithParamInterface<RadiusCase> {};

TEST_P(ContactRadiusMax, SkipsNaNRadii) {
  std::vector<std::vector<double>> table;
  double x = 0.0;
  // The running x places the atoms at 1, 2, 3 and so on, so they differ in position as well as in
  // radius.
  for (double r : GetParam().radii) table.push_back({x += 1.0, 0.0, 0.0, r});
  prepare(table);
  // A NaN maximum is expected only when every radius is NaN. It needs isnan, as an equality check
  // would fail on it.
  if (std::isnan(GetParam().expected)) {
    EXPECT_TRUE(std::isnan(ion.contact_radius_max));
  } else {
    EXPECT_EQ(ion.contact_radius_max, GetParam().expected + 1.5);
  }
}

// NaN stands first, last, in between and alone. A leading NaN matters most: a maximum that started
// from it would keep it, since comparisons with NaN are false. The five-value case must give 5 +
// 1.5 = 6.5.
INSTANTIATE_TEST_SUITE_P(
    Radii, ContactRadiusMax,
    ::testing::Values(RadiusCase{{2.0}, 2.0}, RadiusCase{{kNaN}, kNaN}, RadiusCase{{1.0, 2.0}, 2.0},
                      RadiusCase{{2.0, 1.0}, 2.0}, RadiusCase{{kNaN, 1.0}, 1.0},
                      RadiusCase{{1.0, kNaN}, 1.0}, RadiusCase{{kNaN, kNaN}, kNaN},
                      RadiusCase{{kNaN, 3.0, 5.0, kNaN, 4.0}, 5.0},
                      RadiusCase{{kNaN, kNaN, kNaN}, kNaN}, RadiusCase{{1.0, 1.0, 0.5}, 1.0}));

TEST_F(IonTest, WithoutChargeColumnTheWholeChargeSitsAtTheOrigin) {
  ConsoleCapture console;
  prepare({{1.0, 2.0, 3.0, 1.0}, {2.0, 1.0, 0.0, 1.0}});
  // Set after the preparation but before chargeSites, which is the step that reads z for the
  // substitute charge.
  params.z = 3.0;
  // Without a charge column the charges are a 1 x N row of NaN. With one, they are the N x 1
  // column itself, as the tests below show.
  EXPECT_EQ(qt::rows(ion.partial_charge), 1);
  EXPECT_EQ(qt::cols(ion.partial_charge), 2);
  EXPECT_TRUE(std::isnan(ion.partial_charge.data()[0]) && std::isnan(ion.partial_charge.data()[1]));
  qt::chargeSites(params, ion);
  // The substitute charge still gets an index of 1, although it sits at the centroid and not on
  // atom 1.
  EXPECT_EQ(values(ion.charged_idx), std::vector<double>{1.0});
  EXPECT_EQ(qt::rows(ion.charge_pos_m), 1);
  EXPECT_EQ(values(ion.charge_pos_m), std::vector<double>(3, 0.0));
  EXPECT_EQ(values(ion.charge_q), std::vector<double>{3.0});
  EXPECT_EQ(console.text(), "");
}

TEST_F(IonTest, ChargeSitesListTheChargedAtomsInMetres) {
  prepare(kTetra);
  qt::chargeSites(params, ion);
  EXPECT_EQ(qt::rows(ion.partial_charge), 4);
  EXPECT_EQ(qt::cols(ion.partial_charge), 1);
  EXPECT_EQ(qt::rows(ion.charged_idx), 2);
  EXPECT_EQ(qt::cols(ion.charged_idx), 1);
  // Indices count from 1 and are stored as doubles. Atoms 2 and 4 have a NaN charge and are left
  // out, so the second site is row 2 of atom_xyz when counted from 0.
  EXPECT_EQ(values(ion.charged_idx), (std::vector<double>{1.0, 3.0}));
  EXPECT_EQ(values(ion.charge_q), (std::vector<double>{0.25, 0.75}));
  ASSERT_EQ(qt::rows(ion.charge_pos_m), 2);
  for (int k = 0; k < 3; ++k) {
    // Site positions come from the centred coordinates, not from the table, scaled by 1e-10 to
    // metres.
    EXPECT_EQ(at(ion.charge_pos_m, 0, k), 1e-10 * at(ion.atom_xyz, 0, k));
    EXPECT_EQ(at(ion.charge_pos_m, 1, k), 1e-10 * at(ion.atom_xyz, 2, k));
  }
}

// Everything the later stages read, for comparing two preparations.
std::vector<double> preparedState(const qt::PreparedIon& ion) {
  std::vector<double> all;
  for (const qt::Matrix* a : {&ion.contact_radius, &ion.contact_radius_sq, &ion.partial_charge, &ion.atom_xyz,
                              &ion.charged_idx, &ion.charge_pos_m, &ion.charge_q}) {
    // The shape goes in ahead of the elements, so arrays with equal contents but different extents
    // do not compare equal. A NaN in any of them would make two identical states differ, so the
    // compared tables need a number for every charge.
    all.push_back(a->rows());
    all.push_back(qt::cols(a));
    all.insert(all.end(), a->data(), a->data() + qt::numel(a));
  }
  all.push_back(ion.contact_radius_max);
  return all;
}

TEST(IonColumns, ExtraColumnsAndANaNChargeColumnChangeNothing) {
  TestContext context;
  const std::vector<std::vector<double>> four = {{1.0, 2.0, 3.0, 1.0}, {2.0, -1.0, 0.5, 1.4}};
  // Each table gets its own store, ion and stream, so nothing carries over from one preparation to
  // the next.
  auto prepared = [&](const std::vector<std::vector<double>>& table) {
    ResultStore store(context);
    qt::PreparedIon ion;
    const qt::KernelParams p = kerneltest::physicalParams(context.matrix(table));
    qt::RngStream main_stream;
    qt::prepareIon(p, store.outputs(), ion, main_stream);
    qt::chargeSites(p, ion);
    std::vector<double> state = preparedState(ion);
    return state;
  };
  auto withColumns = [&](std::vector<double> extra) {
    std::vector<std::vector<double>> t = four;
    for (auto& row : t) row.insert(row.end(), extra.begin(), extra.end());
    return t;
  };
  // 6 and 7 columns behave exactly as the table cut to 5 columns.
  std::vector<std::vector<double>> five = withColumns({0.5});
  five[1][4] = 0.5;
  std::vector<std::vector<double>> seven = withColumns({0.5, 9.0, -9.0});
  // The NaN in the sixth column also acts as a probe: if it entered any compared value, the
  // equality below would fail.
  std::vector<std::vector<double>> six = withColumns({0.5, kNaN});
  EXPECT_EQ(prepared(six), prepared(five));
  EXPECT_EQ(prepared(seven), prepared(five));
}

TEST(IonColumns, NaNChargeColumnGivesTheSingleSubstituteCharge) {
  TestContext context;
  ResultStore store(context);
  qt::PreparedIon ion;
  qt::KernelParams p = kerneltest::physicalParams(context.matrix({{1.0, 0.0, 0.0, 1.0, kNaN}, {0.0, 1.0, 0.0, 1.0, kNaN}}));
  p.z = 2.0;
  qt::RngStream main_stream;
  qt::prepareIon(p, store.outputs(), ion, main_stream);
  qt::chargeSites(p, ion);
  // An all-NaN column keeps its N x 1 shape, unlike a missing one, yet leads to the same single
  // charge z at the origin.
  EXPECT_EQ(qt::rows(ion.partial_charge), 2);  // the column itself, N x 1
  EXPECT_EQ(ion.charged_idx.data()[0], 1.0);
  EXPECT_EQ(qt::numel(ion.charged_idx), 1);
  EXPECT_EQ(qt::numel(ion.charge_pos_m), 3);
  EXPECT_EQ(ion.charge_pos_m.data()[0], 0.0);
  EXPECT_EQ(ion.charge_pos_m.data()[2], 0.0);
  EXPECT_EQ(ion.charge_q.data()[0], 2.0);
}

// ---- total-charge check ------------------------------------------------------------

struct ChargeCase {
  const char* name;
  double z;
  std::vector<double> charges;
  bool prints;
};

void PrintTo(const ChargeCase& c, std::ostream* os) { *os << c.name; }

class TotalChargeCheck : public ::testing::TestWithParam<ChargeCase> {};

TEST_P(TotalChargeCheck, PrintsTheLineWhenTheChargesDisagree) {
  // The line is due when d = |1 - s/z| exceeds 0.08. For z = 1, a sum of 0.9 gives d = 0.1 and
  // prints; for z = 2, a sum of 1.9 gives 0.05 and does not. With z = 0, a zero sum gives 0/0 =
  // NaN, which exceeds nothing, while a sum of 0.1 gives infinity and prints. NaN charges do not
  // enter the sum.
  const ChargeCase& c = GetParam();
  TestContext context;
  std::vector<std::vector<double>> table;
  double x = 0.0;
  for (double q : c.charges) table.push_back({x += 1.0, 0.0, 0.0, 1.0, q});
  ResultStore store(context);
  qt::PreparedIon ion;
  qt::KernelParams p = kerneltest::physicalParams(context.matrix(table));
  p.z = c.z;
  qt::RngStream main_stream;
  qt::prepareIon(p, store.outputs(), ion, main_stream);
  // Capturing starts after the preparation, so only the output of chargeSites is compared.
  ConsoleCapture console;
  qt::chargeSites(p, ion);
  EXPECT_EQ(console.text(), c.prints ? qt::kChargeMismatchLine : "") << c.name;
  qt::chargeSites(p, ion);  // the check runs again at every rotation
  // The captured text accumulates: after two calls it holds the line twice, or is still empty.
  EXPECT_EQ(console.text(), c.prints ? std::string(qt::kChargeMismatchLine) + qt::kChargeMismatchLine : "");
}

// d = |1 - s/z| can never be 0.08 exactly in doubles; the two neighbours of the bound
// pin the threshold to one unit in the last place.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, TotalChargeCheck,
    ::testing::Values(ChargeCase{"exact", 1.0, {0.25, 0.75}, false},
                      ChargeCase{"nine tenths", 1.0, {0.5, 0.4}, true},
                      ChargeCase{"0.95 of z", 2.0, {1.0, 0.9}, false},
                      ChargeCase{"d just below 0.08", 1.0, {0.92}, false},
                      ChargeCase{"d just above 0.08", 1.0, {std::nextafter(0.92, 0.0)}, true},
                      ChargeCase{"above z", 1.0, {1.08}, true},
                      ChargeCase{"negative ion", -2.0, {-1.0, -0.8}, true},
                      ChargeCase{"z zero, sum zero", 0.0, {0.5, -0.5}, false},
                      ChargeCase{"z zero, sum non-zero", 0.0, {0.1}, true},
                      ChargeCase{"some atoms uncharged", 1.0, {kNaN, 1.0, kNaN}, false}));

// ---- orientation -------------------------------------------------------------------

std::vector<double> draws(qt::RngStream& stream, int count) {
  // Advances the stream it is given, so it should come after the rotations being checked.
  std::vector<double> v;
  for (int k = 0; k < count; ++k) v.push_back(qt::rng_uniform(stream));
  return v;
}

// The reference draws of a stream seeded with seed, from position `from` (1-based) on.
std::vector<double> referenceDraws(double seed, int from, int count) {
  std::vector<double> v;
  // Reseeds for every element, so the cost grows with the square of the position; the tests ask
  // only for the first few.
  for (int k = 0; k < count; ++k) v.push_back(referenceDraw(seed, from + k));
  return v;
}

TEST_F(IonTest, AxisOrientationsPermuteTheCentredTableWithoutDraws) {
  qt::KernelParams p = kerneltest::physicalParams(context.matrix(kTetra));
  p.RezuvoVE = 0.0;
  p.n_rotations = 4.0;
  prepareWith(p);
  // The columns are copied before the loop because each rotation rewrites atom_xyz. Rotations 2
  // and 3 each shift the columns one place to the left of where they stood, and rotation 4 leaves
  // them as rotation 3 did.
  const std::vector<double> x = column(ion.atom_xyz, 0);
  const std::vector<double> y = column(ion.atom_xyz, 1);
  const std::vector<double> z = column(ion.atom_xyz, 2);
  const std::vector<std::vector<double>> expected[4] = {{x, y, z}, {y, z, x}, {z, x, y}, {z, x, y}};
  for (int r = 1; r <= 4; ++r) {
    qt::orientIon(params, r, ion, main_stream);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(column(ion.atom_xyz, c), expected[r - 1][c]) << "rotation " << r;
  }
  // The next two numbers are still draws 1 and 2 of the seed, so four axis orientations took none.
  EXPECT_EQ(draws(main_stream, 2), referenceDraws(p.seedn, 1, 2));
}

// atom_xyz * Rx(theta2) * Ry(theta1) * Rz(theta3) with the angles of three draws.
std::vector<std::vector<double>> rotatedReference(const std::vector<std::vector<double>>& xyz,
                                                  const std::vector<double>& u) {
  // Each draw is scaled to an angle over a full turn, so 0.25 gives pi / 2. The first draw turns
  // about y and the second about x, although the x rotation is applied first.
  const double t1 = (u[0] * 2.0) * kPi, t2 = (u[1] * 2.0) * kPi, t3 = (u[2] * 2.0) * kPi;
  const double rx[3][3] = {{1, 0, 0}, {0, std::cos(t2), -std::sin(t2)}, {0, std::sin(t2), std::cos(t2)}};
  const double ry[3][3] = {{std::cos(t1), 0, std::sin(t1)}, {0, 1, 0}, {-std::sin(t1), 0, std::cos(t1)}};
  const double rz[3][3] = {{std::cos(t3), -std::sin(t3), 0}, {std::sin(t3), std::cos(t3), 0}, {0, 0, 1}};
  std::vector<std::vector<double>> out = xyz;
  for (const auto* r : {&rx, &ry, &rz}) {
    for (auto& row : out) {
      // All three new coordinates need the old row, which the loop below overwrites one entry at a
      // time. The row stands to the left of the matrix, so column j of the matrix gives entry j.
      const std::vector<double> old = row;
      for (int j = 0; j < 3; ++j) row[j] = old[0] * (*r)[0][j] + old[1] * (*r)[1][j] + old[2] * (*r)[2][j];
    }
  }
  return out;
}

std::vector<std::vector<double>> rowsOf(const qt::Matrix& a) {
  // Copies the coordinates out by rows, so the result stays as it was when a later rotation
  // changes the matrix.
  std::vector<std::vector<double>> out(qt::rows(a), std::vector<double>(3));
  for (int i = 0; i < qt::rows(a); ++i) {
    for (int k = 0; k < 3; ++k) out[i][k] = at(a, i, k);
  }
  return out;
}

double distance(const std::vector<double>& a, const std::vector<double>& b) {
  return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

// The triple product of the edges from point 0, six times the volume of the tetrahedron. A
// rotation keeps its value and a reflection flips its sign. Four points are needed, and they must
// not be coplanar, or the value is 0 either way.
double signedVolume(const std::vector<std::vector<double>>& p) {
  double e[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 3; ++k) e[i][k] = p[i + 1][k] - p[0][k];
  }
  return e[0][0] * (e[1][1] * e[2][2] - e[1][2] * e[2][1]) - e[0][1] * (e[1][0] * e[2][2] - e[1][2] * e[2][0]) +
         e[0][2] * (e[1][0] * e[2][1] - e[1][1] * e[2][0]);
}

class RandomOrientation : public IonTest, public ::testing::WithParamInterface<double> {};

TEST_P(RandomOrientation, ThreeDrawsPerRotationAndAccumulatedProperRotations) {
  qt::KernelParams p = kerneltest::physicalParams(context.matrix(kTetra));
  // The parameter is the mode switch: any value other than 0 must select random orientations.
  p.RezuvoVE = GetParam();
  p.n_rotations = 2.0;
  prepareWith(p);
  const auto centred = rowsOf(ion.atom_xyz);

  qt::orientIon(params, 1, ion, main_stream);
  const auto first = rowsOf(ion.atom_xyz);
  qt::orientIon(params, 2, ion, main_stream);
  const auto second = rowsOf(ion.atom_xyz);
  // Exactly six draws were taken: the stream continues with the seventh.
  EXPECT_EQ(draws(main_stream, 1), referenceDraws(p.seedn, 7, 1));

  const auto expectedFirst = rotatedReference(centred, referenceDraws(p.seedn, 1, 3));
  // The second rotation starts from the first one's result, not from the centred table, and uses
  // draws 4 to 6.
  const auto expectedSecond = rotatedReference(expectedFirst, referenceDraws(p.seedn, 4, 3));
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 3; ++k) {
      // Compared with a tolerance because the reference turns row by row in three steps, which may
      // round differently from the code under test.
      EXPECT_NEAR(first[i][k], expectedFirst[i][k], 1e-14);
      EXPECT_NEAR(second[i][k], expectedSecond[i][k], 1e-14);
    }
  }
  EXPECT_GT(std::fabs(first[0][0] - centred[0][0]), 1e-3);  // it did move
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) {
      // Unchanged pair distances show that the accumulated matrix neither stretches nor shears.
      // They would also hold for a mirror image, which the volume check below rules out.
      EXPECT_NEAR(distance(second[i], second[j]), distance(centred[i], centred[j]), 1e-13);
    }
  }
  EXPECT_NEAR(signedVolume(second), signedVolume(centred), 1e-12);  // no reflection
}

// NaN belongs here because it does not compare equal to 0.
INSTANTIATE_TEST_SUITE_P(NonZeroSwitch, RandomOrientation, ::testing::Values(1.0, -3.0, kNaN));

// A large ion (the BLAS would split its products over the threads): the orientation on 15
// threads is the orientation on one, and the caller's thread count is kept.
TEST_F(IonTest, LargeIonOrientsTheSameOnAnyThreadCountAndKeepsTheCallersCount) {
  std::vector<std::vector<double>> table(60000, std::vector<double>(4, 1.5));
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Overwrites the three coordinates with reproducible values between -90 and 90; the fourth
    // column keeps the radius 1.5.
    for (int k = 0; k < 3; ++k) table[i][k] = std::sin(0.37 * i + 1.3 * k) * 90.0;
  }
  const int saved = omp_get_max_threads();
  std::vector<double> reference;
  for (int threads : {1, 15}) {
    // Prepared afresh for each thread count, which restores the centred coordinates and restarts
    // the stream, so both runs use the same three draws.
    prepare(table);
    omp_set_num_threads(threads);
    qt::orientIon(params, 1, ion, main_stream);
    // The orientation may change the thread count for its own work but has to put it back.
    EXPECT_EQ(omp_get_max_threads(), threads);
    const std::vector<double> xyz = values(ion.atom_xyz);
    // The first pass, on one thread, supplies the coordinates that the second must match exactly.
    if (reference.empty()) {
      reference = xyz;
    } else {
      EXPECT_TRUE(xyz == reference) << threads << " threads";
    }
  }
  omp_set_num_threads(saved);
}

TEST_F(IonTest, EmptyTableStillDrawsThreeNumbersPerRotation) {
  // With no rows to take a width from, the column count is passed explicitly.
  qt::KernelParams p = kerneltest::physicalParams(context.matrix({}, 4));
  p.Number_atoms = 0.0;
  prepareWith(p);
  // With no radius to take, the maximum is NaN, as it is when every radius is NaN.
  EXPECT_TRUE(std::isnan(ion.contact_radius_max));
  qt::orientIon(params, 1, ion, main_stream);
  EXPECT_EQ(qt::rows(ion.atom_xyz), 0);
  EXPECT_EQ(qt::cols(ion.atom_xyz), 3);
  // The next number is draw 4, so the empty ion used three. The position in the stream therefore
  // does not depend on the number of atoms.
  EXPECT_EQ(draws(main_stream, 1), referenceDraws(p.seedn, 4, 1));
}

}  // namespace
