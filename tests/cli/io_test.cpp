// Structure-file readers and the element table: every format on a small fixture, and the
// faults a user meets (each named by file and line).
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>

#include "io/elements.h"
#include "io/input_error.h"
#include "io/structure.h"

namespace {

using qt::io::Format;
using qt::io::InputError;
using qt::io::Structure;

const std::string kFixtures = QUINTAREL_CLI_FIXTURES;

std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const InputError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(CliReaders, XyzReadsElementsPositionsAndCharges) {
  const Structure s = qt::io::readStructure(kFixtures + "/water_ion.xyz", Format::Xyz);
  ASSERT_EQ(s.sets.size(), 1u);
  const auto& atoms = s.sets[0].atoms;
  ASSERT_EQ(atoms.size(), 4u);
  EXPECT_EQ(atoms[0].element, "O");
  EXPECT_DOUBLE_EQ(atoms[0].z, 0.115);
  EXPECT_DOUBLE_EQ(atoms[3].x, -0.814064);
  EXPECT_DOUBLE_EQ(atoms[1].charge, 0.4666667);
  EXPECT_TRUE(s.hasCharges);
  EXPECT_FALSE(s.hasRadii);
  EXPECT_TRUE(std::isnan(atoms[0].radius));
  EXPECT_EQ(atoms[2].line, 5);
}

TEST(CliReaders, XyzWithoutChargeColumnHasNoCharges) {
  const Structure s = qt::io::parseXyz("2\ncomment\ncl 0 0 0\nBR 1 2 3\n\n", "a.xyz");
  EXPECT_FALSE(s.hasCharges);
  EXPECT_EQ(s.sets[0].atoms[0].element, "Cl");  // letter case of the symbol does not matter
  EXPECT_EQ(s.sets[0].atoms[1].element, "Br");
  EXPECT_TRUE(std::isnan(s.sets[0].atoms[1].charge));
}

TEST(CliReaders, PdbFixedColumnsElementsAndFormalCharges) {
  const Structure s = qt::io::readStructure(kFixtures + "/ammonium.pdb", Format::Pdb);
  ASSERT_EQ(s.sets.size(), 1u);
  const auto& atoms = s.sets[0].atoms;
  ASSERT_EQ(atoms.size(), 5u);
  EXPECT_EQ(atoms[0].element, "N");
  EXPECT_EQ(atoms[1].element, "H");
  EXPECT_DOUBLE_EQ(atoms[1].x, 0.629);
  EXPECT_DOUBLE_EQ(atoms[3].y, 0.629);
  EXPECT_DOUBLE_EQ(atoms[0].charge, 1.0);
  EXPECT_TRUE(std::isnan(atoms[1].charge));  // no formal charge: not a charge site
  EXPECT_TRUE(s.hasCharges);
}

std::string pdbAtom(const char* name, double x, const char* element = "", char altLoc = ' ') {
  char line[100];
  std::snprintf(line, sizeof line, "ATOM      1 %-4s%cGLY A   1    %8.3f%8.3f%8.3f  1.00  0.00          %2s\n", name, altLoc,
                x, 0.0, 0.0, element);
  return line;
}

TEST(CliReaders, PdbElementFromAtomNameModelsAndAlternateLocations) {
  const std::string text = "MODEL        1\n" + pdbAtom(" CA ", 1.0) + pdbAtom("CA  ", 2.0) + pdbAtom(" N  ", 3.0, "", 'A') +
                           pdbAtom(" N  ", 9.0, "", 'B') + "ENDMDL\nMODEL        2\n" + pdbAtom(" O  ", 4.0, "O") +
                           "ENDMDL\nEND\n";
  const Structure s = qt::io::parsePdb(text, "m.pdb");
  ASSERT_EQ(s.sets.size(), 2u);
  ASSERT_EQ(s.sets[0].atoms.size(), 3u);           // the B position is left out
  EXPECT_EQ(s.sets[0].atoms[0].element, "C");      // " CA ": alpha carbon
  EXPECT_EQ(s.sets[0].atoms[1].element, "Ca");     // "CA  ": calcium
  EXPECT_DOUBLE_EQ(s.sets[0].atoms[2].x, 3.0);
  EXPECT_EQ(s.sets[1].atoms[0].element, "O");
  EXPECT_FALSE(s.hasCharges);
}

TEST(CliReaders, PqrTakesChargeAndRadiusColumnsWithOrWithoutChain) {
  const Structure s = qt::io::readStructure(kFixtures + "/glycine_fragment.pqr", Format::Pqr);
  const auto& atoms = s.sets[0].atoms;
  ASSERT_EQ(atoms.size(), 5u);
  EXPECT_TRUE(s.hasRadii);
  EXPECT_DOUBLE_EQ(atoms[0].x, -1.195);
  EXPECT_DOUBLE_EQ(atoms[0].charge, 0.2943);
  EXPECT_DOUBLE_EQ(atoms[0].radius, 1.824);
  EXPECT_DOUBLE_EQ(atoms[3].charge, -0.5722);  // line without chain identifier
  EXPECT_DOUBLE_EQ(atoms[3].radius, 1.6612);
  EXPECT_EQ(atoms[1].element, "C");   // CA in a residue is carbon
  EXPECT_EQ(atoms[4].element, "Na");  // a residue named like its one atom is that element
}

TEST(CliReaders, MfjSeveralSetsMassesAndSeparators) {
  const Structure s = qt::io::readStructure(kFixtures + "/two_conformers.mfj", Format::Mfj);
  ASSERT_EQ(s.sets.size(), 2u);
  ASSERT_EQ(s.sets[1].atoms.size(), 3u);
  EXPECT_EQ(s.sets[0].atoms[0].element, "C");
  EXPECT_EQ(s.sets[0].atoms[1].element, "N");
  EXPECT_EQ(s.sets[0].atoms[2].element, "O");
  EXPECT_DOUBLE_EQ(s.sets[1].atoms[0].x, -1.10);
  EXPECT_DOUBLE_EQ(s.sets[1].atoms[2].charge, 0.5);
  EXPECT_TRUE(s.hasCharges);
}

TEST(CliReaders, MfjAtomicUnitsEqualChargesAndCorrectionFactor) {
  const Structure s = qt::io::parseMfj("t\n1\n2\nau\nequal\n2.0\n1 0 0 1.008\n0 0 0 35.45\n", "x.mfj");
  EXPECT_TRUE(s.equalCharges);
  EXPECT_FALSE(s.hasCharges);
  EXPECT_DOUBLE_EQ(s.sets[0].atoms[0].x, 2.0 * 0.529177210903);
  EXPECT_EQ(s.sets[0].atoms[1].element, "Cl");
}

TEST(CliReaders, TableWithCommentsAndNanCharges) {
  const Structure s = qt::io::readStructure(kFixtures + "/three_atoms.table", Format::Table);
  const auto& atoms = s.sets[0].atoms;
  ASSERT_EQ(atoms.size(), 3u);
  EXPECT_DOUBLE_EQ(atoms[1].radius, 1.55);
  EXPECT_DOUBLE_EQ(atoms[0].charge, 1.0);
  EXPECT_TRUE(std::isnan(atoms[1].charge));
  EXPECT_TRUE(atoms[0].element.empty());
  EXPECT_EQ(atoms[0].line, 2);
}

struct BadCase {
  const char* name;
  Format format;
  const char* text;
  const char* message;  // expected message, after "bad.x:"
};
// Test names and failure messages show the case by its name.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadInput : public testing::TestWithParam<BadCase> {};

Structure parse(Format format, const std::string& text) {
  switch (format) {
    case Format::Xyz: return qt::io::parseXyz(text, "bad.x");
    case Format::Pdb: return qt::io::parsePdb(text, "bad.x");
    case Format::Pqr: return qt::io::parsePqr(text, "bad.x");
    case Format::Mfj: return qt::io::parseMfj(text, "bad.x");
    case Format::Table: return qt::io::parseTable(text, "bad.x");
  }
  return {};
}

TEST_P(BadInput, NamesFileAndLine) {
  const BadCase& c = GetParam();
  EXPECT_EQ(errorOf([&] { parse(c.format, c.text); }), std::string("bad.x") + c.message);
}

INSTANTIATE_TEST_SUITE_P(
    CliReaders, BadInput,
    testing::Values(
        BadCase{"EmptyTable", Format::Table, "", ": the file is empty"},
        BadCase{"OnlyComments", Format::Table, "# nothing\n\n", ": the file holds no atoms"},
        BadCase{"EmptyXyz", Format::Xyz, "  \n", ": the file is empty"},
        BadCase{"TableTooFewFields", Format::Table, "0 0 0 1\n1 2 3\n", ":2: expected 'x y z radius [charge]', found 3 fields"},
        BadCase{"TableNotANumber", Format::Table, "0 0 0 1\n0 0 O 1\n", ":2: z coordinate 'O' is not a number"},
        BadCase{"TableNaNCoordinate", Format::Table, "0 nan 0 1\n", ":1: y coordinate 'nan' is not finite"},
        BadCase{"TableInfiniteRadius", Format::Table, "0 0 0 inf\n", ":1: radius 'inf' is not finite"},
        BadCase{"TableNegativeRadius", Format::Table, "0 0 0 -1\n", ":1: radius '-1' is negative"},
        BadCase{"TableMixedColumns", Format::Table, "0 0 0 1 1\n0 0 1 1\n", ":2: the charge column must be given for every atom or for none"},
        BadCase{"XyzUnknownElement", Format::Xyz, "2\n\nC 0 0 0\nXx 1 0 0\n", ":4: unknown element 'Xx'"},
        BadCase{"XyzInfiniteCoordinate", Format::Xyz, "1\n\nC 0 -inf 0\n", ":3: y coordinate '-inf' is not finite"},
        BadCase{"XyzMalformedLine", Format::Xyz, "2\n\nC 0 0 0\nH 1 0\n", ":4: expected 'element x y z [charge]', found 3 fields"},
        BadCase{"XyzShort", Format::Xyz, "3\n\nC 0 0 0\n", ":3: the file ends after 1 of the 3 atoms the first line announces"},
        BadCase{"XyzTrailingText", Format::Xyz, "1\n\nC 0 0 0\nH 1 0 0\n", ":4: unexpected text after the 1 atoms the first line announces"},
        BadCase{"XyzBadCount", Format::Xyz, "two\n", ":1: atom count 'two' is not a whole number"},
        BadCase{"PdbShortRecord", Format::Pdb, "ATOM      1  N   GLY A   1       0.000\n", ":1: ATOM/HETATM record shorter than the 54 columns of x, y, z"},
        BadCase{"PdbNoAtoms", Format::Pdb, "HEADER x\nEND\n", ": no ATOM or HETATM records"},
        BadCase{"PqrTooFewFields", Format::Pqr, "ATOM 1 N GLY 1 0 0 0 0.1\n", ":1: expected 'ATOM serial name residue [chain] number x y z charge radius', found 9 fields"},
        BadCase{"MfjUnknownMass", Format::Mfj, "t\n1\n1\nang\nnone\n1\n0 0 0 3.5\n", ":7: no element has the mass '3.5'"},
        BadCase{"MfjMissingSet", Format::Mfj, "t\n2\n1\nang\nnone\n1\n0 0 0 12\n", ":7: the file ends in coordinate set 2 after 0 of 1 atoms"},
        BadCase{"MfjChargeColumnMissing", Format::Mfj, "t\n1\n1\nang\ncalc\n1\n0 0 0 12\n", ":7: expected 'x y z mass charge', found 4 fields"},
        BadCase{"MfjUnits", Format::Mfj, "t\n1\n1\nnm\nnone\n1\n0 0 0 12\n", ":4: units must be 'ang' or 'au'"}),
    [](const testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

TEST(CliReaders, TableAtTheAtomLimitIsReadAndOneMoreIsRefusedAtItsLine) {
  std::string text;
  text.reserve(12 * (qt::io::kMaxAtoms + 1));
  for (std::size_t i = 0; i < qt::io::kMaxAtoms; ++i) text += "0 0 0 1.5\n";
  EXPECT_EQ(qt::io::parseTable(text, "big.table").sets[0].atoms.size(), qt::io::kMaxAtoms);
  text += "0 0 0 1.5\n";
  EXPECT_EQ(errorOf([&] { qt::io::parseTable(text, "big.table"); }), "big.table:150001: more than 150000 atoms in one structure");
}

TEST(CliReaders, XyzCountAboveTheLimitIsRefusedAtOnce) {
  EXPECT_EQ(errorOf([] { qt::io::parseXyz("150001\n", "big.xyz"); }), "big.xyz:1: more than 150000 atoms in one structure");
}

TEST(CliReaders, UnreadableFileAndFormatNames) {
  EXPECT_EQ(errorOf([] { qt::io::readStructure("/nonexistent/ion.xyz", Format::Xyz); }), "/nonexistent/ion.xyz: cannot open the file");
  EXPECT_EQ(errorOf([] { qt::io::readStructure("/", Format::Table); }), "/: is a directory, not a structure file");
  EXPECT_EQ(qt::io::formatFromPath("a/b.PQR"), Format::Pqr);
  EXPECT_EQ(qt::io::formatFromPath("x.ent"), Format::Pdb);
  EXPECT_EQ(qt::io::formatFromPath("x.dat"), Format::Table);
  EXPECT_EQ(errorOf([] { qt::io::formatFromPath("dir.v2/ion"); }),
            "dir.v2/ion: cannot tell the format from the extension '' (use .xyz, .pdb, .pqr, .mfj, .table, or --format)");
}

TEST(CliElements, WeightsRadiiAndLookups) {
  const qt::io::Element* carbon = qt::io::findElement("c");
  ASSERT_NE(carbon, nullptr);
  EXPECT_DOUBLE_EQ(carbon->weight, 12.011);
  EXPECT_DOUBLE_EQ(carbon->radius, 1.70);
  EXPECT_DOUBLE_EQ(qt::io::findElement("H")->radius, 1.20);
  EXPECT_DOUBLE_EQ(qt::io::findElement("N")->radius, 1.55);
  EXPECT_DOUBLE_EQ(qt::io::findElement("O")->radius, 1.52);
  EXPECT_DOUBLE_EQ(qt::io::findElement("S")->radius, 1.80);
  EXPECT_DOUBLE_EQ(qt::io::findElement("Cl")->radius, 1.75);
  EXPECT_TRUE(std::isnan(qt::io::findElement("Fe")->radius));
  EXPECT_EQ(qt::io::findElement("Q"), nullptr);
  EXPECT_STREQ(qt::io::elementByMass(16.0)->symbol, "O");
  EXPECT_STREQ(qt::io::elementByMass(1.0)->symbol, "H");
  EXPECT_EQ(qt::io::elementByMass(16.6), nullptr);
  // Atomic numbers rise strictly through the table.
  for (const qt::io::Element* e = qt::io::elementsBegin() + 1; e != qt::io::elementsEnd(); ++e) {
    EXPECT_GT(e->number, (e - 1)->number) << e->symbol;
  }
}

TEST(CliElements, RadiusTableFile) {
  const std::string path = testing::TempDir() + "quintarel_io_radii.txt";
  std::ofstream(path) << "# custom\nfe 2.0\nC 1.9  # bigger carbon\n";
  const qt::io::RadiusTable table = qt::io::readRadiusTable(path);
  EXPECT_DOUBLE_EQ(qt::io::radiusFor(*qt::io::findElement("Fe"), table), 2.0);
  EXPECT_DOUBLE_EQ(qt::io::radiusFor(*qt::io::findElement("C"), table), 1.9);
  EXPECT_DOUBLE_EQ(qt::io::radiusFor(*qt::io::findElement("N"), table), 1.55);
  std::ofstream(path) << "C 1.7\nZz 1.0\n";
  EXPECT_EQ(errorOf([&] { qt::io::readRadiusTable(path); }), path + ":2: unknown element 'Zz'");
  std::ofstream(path) << "C -1\n";
  EXPECT_EQ(errorOf([&] { qt::io::readRadiusTable(path); }), path + ":1: radius must be a positive finite number");
}

}  // namespace
