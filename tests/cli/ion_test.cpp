// From a structure file's coordinate set to the kernel's atom table: radii, charges, mass.
#include <gtest/gtest.h>

#include <cmath>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "physical/ion.h"
#include "physical/physics.h"
#include "io/structure.h"

namespace {

using qt::physical::buildIon;
using qt::physical::IonOptions;

// Shared by the tests below. The last value of each row is a partial charge, and the four add up
// to -0.40 + 3 * 0.4666 = 0.9998. The rows hold no radii, so the radius column has to come from
// the elements.
const qt::io::Structure kHydronium = qt::io::parseXyz(
    "4\n\nO 0 0 0.115 -0.40\nH 0 0.94 -0.268 0.4666\nH 0.81 -0.47 -0.268 0.4666\nH -0.81 -0.47 -0.268 0.4666\n", "h3o.xyz");

TEST(CliIon, PartialChargesGiveTheTableAChargeColumnAndTheTotal) {
  const qt::physical::Ion ion = buildIon(kHydronium, 0, {});
  // Stops here if the charge column is absent, since at(0, 4) below would read past a four-column
  // row.
  ASSERT_EQ(ion.table.cols, 5);
  EXPECT_DOUBLE_EQ(ion.table.at(0, 4), -0.40);
  EXPECT_DOUBLE_EQ(ion.table.at(1, 2), -0.268);
  EXPECT_DOUBLE_EQ(ion.table.at(0, 3), 1.52);  // Bondi O
  EXPECT_DOUBLE_EQ(ion.table.at(1, 3), 1.20);  // Bondi H
  EXPECT_EQ(ion.charge, 1.0);  // 0.9998 is rounded: partial charges in files are rounded
  EXPECT_EQ(ion.chargeSource, "sum of partial charges");
  EXPECT_NEAR(ion.massU, 15.999 + 3 * 1.008, 1e-12);
  EXPECT_EQ(ion.massSource, "elements");
}

// The file does carry charges, so this shows the options beating it: the given 2.0 replaces the
// sum of 0.9998, and noCharges drops the fifth column.
TEST(CliIon, GivenChargeMassAndNoCharges) {
  IonOptions options;
  options.charge = 2.0;
  options.ionMass = 20.0;
  options.noCharges = true;
  const qt::physical::Ion ion = buildIon(kHydronium, 0, options);
  EXPECT_EQ(ion.table.cols, 4);  // the whole charge at the centroid
  EXPECT_EQ(ion.charge, 2.0);
  EXPECT_EQ(ion.massU, 20.0);
  EXPECT_FALSE(ion.partialCharges);
}

TEST(CliIon, ChargeSumFarFromAWholeNumberIsKept) {
  const qt::io::Structure s = qt::io::parseTable("0 0 0 1.5 0.7\n1 0 0 1.5 0.6\n", "t.table");
  const qt::physical::Ion ion = buildIon(s, 0, {});
  // 0.7 + 0.6 = 1.3 is kept as it is, while 0.9998 above becomes exactly 1.0. The two cases lie on
  // either side of the rounding limit.
  EXPECT_DOUBLE_EQ(ion.charge, 1.3);
  EXPECT_TRUE(std::isinf(ion.massU));  // a table has no elements
  EXPECT_EQ(ion.massSource, "unknown");
  EXPECT_EQ(ion.radiusSource, "file");
}

// Four values per row leave nothing to sum, so the charge falls back to 1.0 and chargeSource
// records that it was assumed.
TEST(CliIon, NoChargesAnywhereDefaultsToPlusOne) {
  const qt::io::Structure s = qt::io::parseTable("0 0 0 1.5\n", "t.table");
  const qt::physical::Ion ion = buildIon(s, 0, {});
  EXPECT_EQ(ion.charge, 1.0);
  EXPECT_EQ(ion.chargeSource, "default");
  EXPECT_EQ(ion.table.cols, 4);
}

TEST(CliIon, EqualChargesAreSpreadOverTheAtoms) {
  // The "equal" line asks for the ion's charge to be shared evenly: 3.0 over two atoms is 1.5
  // each.
  const qt::io::Structure s = qt::io::parseMfj("t\n1\n2\nang\nequal\n1\n0 0 0 12\n1.4 0 0 12\n", "c2.mfj");
  IonOptions options;
  options.charge = 3.0;
  const qt::physical::Ion ion = buildIon(s, 0, options);
  ASSERT_EQ(ion.table.cols, 5);
  EXPECT_DOUBLE_EQ(ion.table.at(0, 4), 1.5);
  EXPECT_DOUBLE_EQ(ion.table.at(1, 4), 1.5);
}

TEST(CliIon, RadiusTableReplacesDefaultsAndFileRadii) {
  const qt::io::Structure pqr = qt::io::parsePqr("ATOM 1 N GLY 1 0 0 0 0.5 1.82\nATOM 2 C GLY 1 1.4 0 0 0.5 1.90\n", "g.pqr");
  EXPECT_DOUBLE_EQ(buildIon(pqr, 0, {}).table.at(0, 3), 1.82);  // the file's radius
  IonOptions options;
  // One entry turns off the file's radii for all atoms. N is not in the table, yet it gets 1.55
  // instead of its own 1.82.
  options.radii["C"] = 2.0;
  const qt::physical::Ion ion = buildIon(pqr, 0, options);
  EXPECT_DOUBLE_EQ(ion.table.at(0, 3), 1.55);  // N: Bondi default
  EXPECT_DOUBLE_EQ(ion.table.at(1, 3), 2.0);   // C: from the table
  EXPECT_EQ(ion.radiusSource, "elements");
}

}  // namespace

namespace {

// The physical calling convention's worked values for N2 and He at 298.15 K and 1 atm.
TEST(CliPhysicalInputs, MatchTheCallingConvention) {
  qt::physical::AtomTable one;
  one.rows = 1;
  one.cols = 4;
  one.data = {0.0, 0.0, 0.0, 1.5};
  qt::physical::PhysicalSettings s;
  s.launchEnergy = 0.005;  // the field search's own level: Kappa is the physical value
  using namespace qt::physical;
  // The last two arguments are the same in all three calls, so differences between the results
  // come from the settings alone.
  const KernelInputs n2 = physicalInputs(s, one, 1.0, 1e-25);
  // The convention's table uses 28.0134 u for N2 and 1.74 A^3; the preset 28.014 u, 1.7403 A^3.
  const double speedScale = std::sqrt(28.0134 / 28.014);
  // Speeds go with 1 / sqrt(mass). The scale moves 420.694 by about 0.0045, more than the 1e-3
  // tolerance, so the check would fail without it.
  EXPECT_NEAR(n2[v_c_t], 420.694 * speedScale, 1e-3);
  EXPECT_NEAR(n2[v_c2], 559.246 * speedScale, 1e-3);
  EXPECT_NEAR(n2[v_c], 474.703 * speedScale, 1e-3);
  // Density is proportional to mass, so the ratio is inverted and has no square root.
  EXPECT_NEAR(n2[rho_g], 1.145021 * (28.014 / 28.0134), 1e-6);
  // Values near 1e-32 are compared as ratios, because an absolute tolerance would accept zero as
  // well.
  EXPECT_NEAR(n2[Force_const] / (1.72594e-32 * (1.7403 / 1.74) * (28.0134 / 28.014)), 1.0, 1e-4);
  EXPECT_NEAR(n2[Kappa] / (n2[Force_const] / (2.0 * n2[v_c_t] * n2[v_c_t])), 1.0, 1e-12);
  // The radius in angstrom where Kappa / r^4 falls to 0.005; 1e40 turns m^4 into angstrom^4. With
  // Kappa near 4.88e-38 this is (488 / 0.005)^0.25, about 17.7.
  EXPECT_NEAR(n2[boxdomain], std::pow(n2[Kappa] * 1e40 / 0.005, 0.25), 1e-12);
  EXPECT_EQ(n2[e], 1.602176634e-19);
  EXPECT_EQ(n2[Kb], 1.380649e-23);
  EXPECT_EQ(n2[RezuvoVE], 1.0);
  EXPECT_EQ(n2[random_C], 1.0);
  EXPECT_EQ(n2[diffusive], 1.0);
  EXPECT_EQ(n2[Number_atoms], 1.0);
  s.gas = "he";
  EXPECT_NEAR(physicalInputs(s, one, 1.0, 1e-25)[Force_const] / 1.42316e-32, 1.0, 1e-4);
  // The same settings object is changed step by step, so the gas is still helium here.
  s.reemission = "incident";
  s.axes = true;
  const KernelInputs incident = physicalInputs(s, one, 1.0, 1e-25);
  EXPECT_EQ(incident[v_c2], 0.0);
  EXPECT_EQ(incident[random_C], 0.0);
  EXPECT_EQ(incident[RezuvoVE], 0.0);
  EXPECT_EQ(incident[n_rotations], 3.0);
}

TEST(CliPhysicalInputs, RotationSeedsAreDistinctWholeNumbersInTheGeneratorRange) {
  std::set<double> seen;
  EXPECT_EQ(qt::physical::rotationSeed(7, 1), 7.0);
  for (int r = 1; r <= 2000; ++r) {
    const double seed = qt::physical::rotationSeed(7, r);
    EXPECT_EQ(seed, std::trunc(seed));
    // Rotation 1 returns the user's seed unchanged, which may be 0; later rotations must give at
    // least 1.
    EXPECT_GE(seed, r == 1 ? 0.0 : 1.0);
    // This is 2^32 - 1, the largest unsigned 32-bit value. A double holds every whole number up to
    // it exactly, so the set finds true duplicates.
    EXPECT_LE(seed, 4294967295.0);
    EXPECT_TRUE(seen.insert(seed).second) << r;
  }
}

}  // namespace

namespace {

// Radii under a model: which atoms take element radii, and in which order the tables apply.
struct RadiusCase {
  const char* name;
  // Not owned: it must point to a structure that outlives the test run, such as the
  // namespace-scope constants here.
  const qt::io::Structure* structure;
  IonOptions options;
  std::vector<double> radii;  // column 4, atom by atom
  const char* source;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RadiusCase.
void PrintTo(const RadiusCase& c, std::ostream* os) { *os << c.name; }

const qt::io::Structure kGlycine =
    qt::io::parsePqr("ATOM 1 N GLY 1 0 0 0 0.5 1.82\nATOM 2 C GLY 1 1.4 0 0 0.5 1.90\n", "g.pqr");
const qt::io::Structure kTable = qt::io::parseTable("0 0 0 1.5\n1 0 0 2.5\n", "t.table");

// Builds options as a model would set them: C is 1.6, other elements get Bondi + 0.1. The flag
// decides whether this beats radii in the file, and user entries beat both.
IonOptions modelOptions(bool first, qt::io::RadiusTable user = {}) {
  IonOptions o;
  o.modelRadii = {{"C", 1.6}};
  o.radiusOffset = 0.1;
  o.modelRadiiFirst = first;
  o.radii = std::move(user);
  o.elementRadiusSource = "model m";
  return o;
}

class ModelRadii : public testing::TestWithParam<RadiusCase> {};

TEST_P(ModelRadii, ReachTheAtomTable) {
  const RadiusCase& c = GetParam();
  const qt::physical::Ion ion = buildIon(*c.structure, 0, c.options);
  // The loop indexes the expected radii by table row, so the sizes have to agree first.
  ASSERT_EQ(ion.table.rows, static_cast<int>(c.radii.size()));
  for (int i = 0; i < ion.table.rows; ++i) EXPECT_DOUBLE_EQ(ion.table.at(i, 3), c.radii[static_cast<std::size_t>(i)]) << i;
  EXPECT_EQ(ion.radiusSource, c.source);
}

// The offset applies to Bondi radii only, not to table entries: in UserTableOverModel N is 1.55 +
// 0.1 = 1.65 but C is plain 2.0. Water uses the model even with the flag false, having no file
// radii, and kTable keeps its own because it has no elements to look up.
INSTANTIATE_TEST_SUITE_P(
    CliIon, ModelRadii,
    testing::Values(
        // N: Bondi 1.55 + offset 0.1; C: the model's table; the file's radii are not used.
        RadiusCase{"CalibratedOverFileRadii", &kGlycine, modelOptions(true), {1.65, 1.6}, "model m"},
        RadiusCase{"FileRadiiFirst", &kGlycine, modelOptions(false), {1.82, 1.90}, "file"},
        RadiusCase{"UserTableOverModel", &kGlycine, modelOptions(true, {{"C", 2.0}}), {1.65, 2.0}, "model m"},
        RadiusCase{"WaterWithoutFileRadii", &kHydronium, modelOptions(false), {1.62, 1.30, 1.30, 1.30}, "model m"},
        RadiusCase{"TableKeepsItsRadii", &kTable, modelOptions(true), {1.5, 2.5}, "file"}),
    [](const testing::TestParamInfo<RadiusCase>& info) { return std::string(info.param.name); });

}  // namespace
