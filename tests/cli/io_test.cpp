// Structure-file readers and the element table: every format on a small fixture, and the
// faults a user meets (each named by file and line).
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <fstream>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <sstream>
#include <map>
#include <vector>
#include <string>

#include "io/elements.h"
#include "io/input_error.h"
#include "io/structure.h"
#include "io/smiles.h"

namespace {

using qt::io::Format;
using qt::io::InputError;
using qt::io::Structure;

// The macro has to expand to something a std::string can be built from. The tests append names
// that begin with a slash, so the value is the bare fixture directory.
const std::string kFixtures = QUINTAREL_CLI_FIXTURES;

// Turns a thrown InputError into its message, so that a test can compare the full text with
// EXPECT_EQ. An exception of another type is not caught here: it leaves the helper and fails the
// test, so an error of the wrong class cannot pass for the expected one.
std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const InputError& e) {
    return e.what();
  }
  // Reached when the action returns normally. The text matches no expected message, so a fault
  // that goes undetected shows up as a readable mismatch.
  return "(no error)";
}

TEST(CliReaders, XyzReadsElementsPositionsAndCharges) {
  const Structure s = qt::io::readStructure(kFixtures + "/water_ion.xyz", Format::Xyz);
  // ASSERT rather than EXPECT, because the next lines index into the set: a wrong count must end
  // the test before an out-of-range access.
  ASSERT_EQ(s.sets.size(), 1u);
  const auto& atoms = s.sets[0].atoms;
  ASSERT_EQ(atoms.size(), 4u);
  EXPECT_EQ(atoms[0].element, "O");
  EXPECT_DOUBLE_EQ(atoms[0].z, 0.115);
  EXPECT_DOUBLE_EQ(atoms[3].x, -0.814064);
  EXPECT_DOUBLE_EQ(atoms[1].charge, 0.4666667);
  EXPECT_TRUE(s.hasCharges);
  EXPECT_FALSE(s.hasRadii);
  // A value the file does not give is NaN, not 0, so that a missing radius or charge can be told
  // from a real zero.
  EXPECT_TRUE(std::isnan(atoms[0].radius));
  EXPECT_EQ(atoms[2].line, 5);
}

// Also covers the blank line at the end, which must not be taken for the start of another frame.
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
  // One atom with a charge is enough to set the flag for the structure, although the hydrogen
  // checked above stays NaN.
  EXPECT_TRUE(s.hasCharges);
}

// Builds one ATOM record with the fields in their fixed PDB columns: name in 13-16, alternate
// location in 17, residue in 18-20, x, y, z in 31-54 and element in 77-78. The name is written as
// given, blanks included, since its justification is what some tests are about. The serial,
// residue and chain are the same in each record. Tests below overwrite single fields with
// replace(), whose offsets are the column minus 1: 17 for the residue, 38 for y.
std::string pdbAtom(const char* name, double x, const char* element = "", char altLoc = ' ') {
  // A record takes 78 columns, a newline and the terminating zero, 80 characters in all. snprintf
  // cuts a longer one off instead of writing past the buffer.
  char line[100];
  std::snprintf(line, sizeof line, "ATOM      1 %-4s%cGLY A   1    %8.3f%8.3f%8.3f  1.00  0.00          %2s\n", name, altLoc,
                x, 0.0, 0.0, element);
  return line;
}

TEST(CliReaders, PdbElementFromAtomNameModelsAndAlternateLocations) {
  // The element columns are blank in model 1, so the element has to come from the atom name. The
  // two N records are the same atom at locations A and B; their x values, 3.0 and 9.0, show which
  // of them was kept.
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

// The fixture mixes lines with and without a chain identifier, so the position of a column counted
// from the left shifts by one between them. Checking charge and radius on both kinds shows that
// the shift is followed.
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

// Elements are not written in this format: they are found from the mass column, so the symbols
// checked here also test the lookup by mass.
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
  // The two flags are separate: "equal" is recorded as a mode of its own and does not count as
  // charges read from the file.
  EXPECT_TRUE(s.equalCharges);
  EXPECT_FALSE(s.hasCharges);
  // The factor 2.0 and the conversion from bohr to angstrom are both applied: x = 1 becomes 1 *
  // 2.0 * 0.529177210903 = 1.058354421806.
  EXPECT_DOUBLE_EQ(s.sets[0].atoms[0].x, 2.0 * 0.529177210903);
  EXPECT_EQ(s.sets[0].atoms[1].element, "Cl");
}

TEST(CliReaders, TableWithCommentsAndNanCharges) {
  const Structure s = qt::io::readStructure(kFixtures + "/three_atoms.table", Format::Table);
  const auto& atoms = s.sets[0].atoms;
  ASSERT_EQ(atoms.size(), 3u);
  EXPECT_DOUBLE_EQ(atoms[1].radius, 1.55);
  EXPECT_DOUBLE_EQ(atoms[0].charge, 1.0);
  // In the charge column "nan" is a legal entry meaning no charge on this atom, whereas the same
  // word as a coordinate is refused (see TableNaNCoordinate below).
  EXPECT_TRUE(std::isnan(atoms[1].charge));
  // The table has no element column, so the symbol stays empty; code that looks up elements cannot
  // be given such atoms as they are.
  EXPECT_TRUE(atoms[0].element.empty());
  // Skipped lines still count, so the number is the one an editor shows, not the index of the
  // atom.
  EXPECT_EQ(atoms[0].line, 2);
}

// One malformed input with the error it must give. The text is a C string, so it cannot hold a
// zero byte. The message starts with ":" and a line number when one line is to blame, and with ":
// " when the fault belongs to the file as a whole.
struct BadCase {
  const char* name;
  Format format;
  const char* text;
  const char* message;  // expected message, after "bad.x:"
};
// Test names and failure messages show the case by its name.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// Carries no state of its own. It ties the TEST_P body to the list of cases, which googletest
// matches by this class name.
class BadInput : public testing::TestWithParam<BadCase> {};

// Calls the parser for the format directly with the fixed file name "bad.x", which
// NamesFileAndLine puts in front of each expected message. The two have to change together. The
// extension says nothing about the format, so the parser must go by the call alone.
Structure parse(Format format, const std::string& text) {
  // There is no default label, so a compiler that checks switches over enums can warn when a
  // Format is added without a case here.
  switch (format) {
    case Format::Xyz: return qt::io::parseXyz(text, "bad.x");
    case Format::Pdb: return qt::io::parsePdb(text, "bad.x");
    case Format::Pqr: return qt::io::parsePqr(text, "bad.x");
    case Format::Mfj: return qt::io::parseMfj(text, "bad.x");
    case Format::Table: return qt::io::parseTable(text, "bad.x");
    case Format::Cif: return qt::io::parseCif(text, "bad.x");
    case Format::Sdf: return qt::io::parseSdf(text, "bad.x");
    case Format::Mol2: return qt::io::parseMol2(text, "bad.x");
  }
  // Stands for a value outside the cases above. The empty structure throws nothing, so errorOf
  // would report "(no error)" and the test would fail.
  return {};
}

TEST_P(BadInput, NamesFileAndLine) {
  const BadCase& c = GetParam();
  // The whole message is compared, so changing the wording of an error in a reader means changing
  // its case too. The std::string around "bad.x" is needed because two character pointers cannot
  // be added.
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
        BadCase{"MfjUnits", Format::Mfj, "t\n1\n1\nnm\nnone\n1\n0 0 0 12\n", ":4: units must be 'ang' or 'au'"},
        BadCase{"Mol2BondToAtomMinusOne", Format::Mol2,
                "@<TRIPOS>MOLECULE\nx\n 2 1\nSMALL\nUSER_CHARGES\n\n@<TRIPOS>ATOM\n1 C1 0.0 0.0 0.0 C.3 1 MOL 0.5\n2 N1 1.4 0.0 0.0 N.3 1 MOL 0.5\n@<TRIPOS>BOND\n1 -1 2 1\n",
                ":11: bond atom '-1' is not a whole number"},
        BadCase{"Mol2BondToAtomOutsideTheMolecule", Format::Mol2,
                "@<TRIPOS>MOLECULE\nx\n 2 1\nSMALL\nUSER_CHARGES\n\n@<TRIPOS>ATOM\n1 C1 0.0 0.0 0.0 C.3 1 MOL 0.5\n2 N1 1.4 0.0 0.0 N.3 1 MOL 0.5\n@<TRIPOS>BOND\n1 1 9 1\n",
                ":11: bond atom 9 is not an atom of the molecule (1 to 2)"},
        BadCase{"Mol2BondType", Format::Mol2,
                "@<TRIPOS>MOLECULE\nx\n 2 1\nSMALL\nUSER_CHARGES\n\n@<TRIPOS>ATOM\n1 C1 0.0 0.0 0.0 C.3 1 MOL 0.5\n2 N1 1.4 0.0 0.0 N.3 1 MOL 0.5\n@<TRIPOS>BOND\n1 1 2 quadruple\n",
                ":11: bond type 'quadruple' is none of 1, 2, 3, am, ar, du, un, nc"},
        BadCase{"Mol2ShortBondLine", Format::Mol2,
                "@<TRIPOS>MOLECULE\nx\n 2 1\nSMALL\nUSER_CHARGES\n\n@<TRIPOS>ATOM\n1 C1 0.0 0.0 0.0 C.3 1 MOL 0.5\n2 N1 1.4 0.0 0.0 N.3 1 MOL 0.5\n@<TRIPOS>BOND\n1 1 2\n",
                ":11: a bond line is 'id origin target type [status]'"},
        BadCase{"Mol2MoreAtomsAnnounced", Format::Mol2,
                "@<TRIPOS>MOLECULE\nx\n 3 1\nSMALL\nUSER_CHARGES\n\n@<TRIPOS>ATOM\n1 C1 0.0 0.0 0.0 C.3 1 MOL 0.5\n2 N1 1.4 0.0 0.0 N.3 1 MOL 0.5\n@<TRIPOS>BOND\n1 1 2 1\n",
                ":7: @<TRIPOS>ATOM holds 2 atoms, the counts line announces 3"},
        BadCase{"Mol2FewerBondsAnnounced", Format::Mol2,
                "@<TRIPOS>MOLECULE\nx\n 2 0\nSMALL\nUSER_CHARGES\n\n@<TRIPOS>ATOM\n1 C1 0.0 0.0 0.0 C.3 1 MOL 0.5\n2 N1 1.4 0.0 0.0 N.3 1 MOL 0.5\n@<TRIPOS>BOND\n1 1 2 1\n",
                ":10: @<TRIPOS>BOND holds 1 bond, the counts line announces 0"},
        BadCase{"Mol2ChargeNotANumber", Format::Mol2,
                "@<TRIPOS>MOLECULE\nx\n 2 1\nSMALL\nUSER_CHARGES\n\n@<TRIPOS>ATOM\n1 C1 0.0 0.0 0.0 C.3 1 MOL 0.5\n2 N1 1.4 0.0 0.0 N.3 1 MOL ]\n@<TRIPOS>BOND\n1 1 2 1\n",
                ":9: charge ']' is not a number"},
        BadCase{"Mol2CoordinateNotFinite", Format::Mol2,
                "@<TRIPOS>MOLECULE\nx\n 2 1\nSMALL\nUSER_CHARGES\n\n@<TRIPOS>ATOM\n1 C1 0.0 0.0 0.0 C.3 1 MOL 0.5\n2 N1 1.4 nan 0.0 N.3 1 MOL 0.5\n@<TRIPOS>BOND\n1 1 2 1\n",
                ":9: y coordinate 'nan' is not finite"},
        BadCase{"Mol2ShortAtomLine", Format::Mol2,
                "@<TRIPOS>MOLECULE\nx\n 2 1\nSMALL\nUSER_CHARGES\n\n@<TRIPOS>ATOM\n1 C1 0.0 0.0 0.0 C.3 1 MOL 0.5\n2 N1 1.4 0.0 0.0\n@<TRIPOS>BOND\n1 1 2 1\n",
                ":9: an atom line is 'id name x y z type [substructure [name [charge [status]]]]'"},
        BadCase{"Mol2AtomIdsOutOfOrder", Format::Mol2,
                "@<TRIPOS>MOLECULE\nx\n 2 1\nSMALL\nUSER_CHARGES\n\n@<TRIPOS>ATOM\n1 C1 0.0 0.0 0.0 C.3 1 MOL 0.5\n7 N1 1.4 0.0 0.0 N.3 1 MOL 0.5\n@<TRIPOS>BOND\n1 1 2 1\n",
                ":9: atom id '7' out of order: the ids must run 1, 2, ..."},
        BadCase{"Mol2SubstructureId", Format::Mol2,
                "@<TRIPOS>MOLECULE\nx\n 2 1\nSMALL\nUSER_CHARGES\n\n@<TRIPOS>ATOM\n1 C1 0.0 0.0 0.0 C.3 1 MOL 0.5\n2 N1 1.4 0.0 0.0 N.3 [ MOL 0.5\n@<TRIPOS>BOND\n1 1 2 1\n",
                ":9: substructure id '[' is not a whole number"},
        BadCase{"Mol2FormFeedBetweenFields", Format::Mol2,
                "@<TRIPOS>MOLECULE\nx\n 2 1\nSMALL\nUSER_CHARGES\n\n@<TRIPOS>ATOM\n1 C1 0.0 0.0 0.0 C.3 1 MOL 0.5\n2 N1 1.4 0.0 0.0 N.3 1 MOL \f 0.5\n@<TRIPOS>BOND\n1 1 2 1\n",
                ":9: control character 0x0C in the line"},
        BadCase{"Mol2CountsLine", Format::Mol2,
                "@<TRIPOS>MOLECULE\nx\n two\nSMALL\nUSER_CHARGES\n\n@<TRIPOS>ATOM\n1 C1 0.0 0.0 0.0 C.3 1 MOL 0.5\n2 N1 1.4 0.0 0.0 N.3 1 MOL 0.5\n@<TRIPOS>BOND\n1 1 2 1\n",
                ":3: count 'two' is not a whole number"}),
    [](const testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// Tests both sides of the limit: exactly kMaxAtoms rows are read, and the next row is refused with
// its own line number, here 150000 + 1.
TEST(CliReaders, TableAtTheAtomLimitIsReadAndOneMoreIsRefusedAtItsLine) {
  std::string text;
  // A row is 10 characters long, so 12 per row leaves room to spare and the string does not
  // reallocate while it grows.
  text.reserve(12 * (qt::io::kMaxAtoms + 1));
  for (std::size_t i = 0; i < qt::io::kMaxAtoms; ++i) text += "0 0 0 1.5\n";
  EXPECT_EQ(qt::io::parseTable(text, "big.table").sets[0].atoms.size(), qt::io::kMaxAtoms);
  text += "0 0 0 1.5\n";
  // The numbers are written out instead of being built from kMaxAtoms, so a change of the limit
  // fails here until the expected text is changed as well.
  EXPECT_EQ(errorOf([&] { qt::io::parseTable(text, "big.table"); }), "big.table:150001: more than 150000 atoms in one structure");
}

// The input is nothing but the count line. Naming the limit, and not the absent atoms, shows that
// the count is checked before any atom is looked for; a huge number in a header thus costs no
// memory or reading time.
TEST(CliReaders, XyzCountAboveTheLimitIsRefusedAtOnce) {
  EXPECT_EQ(errorOf([] { qt::io::parseXyz("150001\n", "big.xyz"); }), "big.xyz:1: more than 150000 atoms in one structure");
}

TEST(CliReaders, UnreadableFileAndFormatNames) {
  EXPECT_EQ(errorOf([] { qt::io::readStructure("/nonexistent/ion.xyz", Format::Xyz); }), "/nonexistent/ion.xyz: cannot open the file");
  // On Linux a directory can be opened for reading and fails later, so it needs a check and a
  // message of its own.
  EXPECT_EQ(errorOf([] { qt::io::readStructure("/", Format::Table); }), "/: is a directory, not a structure file");
  // The letter case of the extension is ignored, and several extensions can lead to one reader:
  // .ent is read as PDB, .dat as a table and .mol as SDF.
  EXPECT_EQ(qt::io::formatFromPath("a/b.PQR"), Format::Pqr);
  EXPECT_EQ(qt::io::formatFromPath("x.ent"), Format::Pdb);
  EXPECT_EQ(qt::io::formatFromPath("x.dat"), Format::Table);
  EXPECT_EQ(qt::io::formatFromPath("x.mmCIF"), Format::Cif);
  EXPECT_EQ(qt::io::formatFromPath("x.mol"), Format::Sdf);
  EXPECT_EQ(qt::io::formatFromPath("x.mol2"), Format::Mol2);
  // Devices and pipes may never end: refused before a byte is read.
  EXPECT_EQ(errorOf([] { qt::io::readStructure("/dev/zero", Format::Xyz); }),
            "/dev/zero: is not a regular file (a device, a pipe or a socket): give a structure file");
  // The last dot of this path belongs to the directory. The extension must be sought in the file
  // name alone: here it is empty, not "v2/ion".
  EXPECT_EQ(errorOf([] { qt::io::formatFromPath("dir.v2/ion"); }),
            "dir.v2/ion: cannot tell the format from the extension '' (use .xyz, .pdb, .pqr, .mfj, .table, .cif, .sdf, .mol, .mol2, or --format)");
}

// Covers lookup by symbol, which ignores letter case, and lookup by mass, which accepts rounded
// values. Both return nullptr when nothing fits, so callers have to check before they dereference.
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
  // The element is known but the built-in table has no radius for it. NaN marks that, and a user's
  // radius file can fill the gap, as RadiusTableFile does for iron.
  EXPECT_TRUE(std::isnan(qt::io::findElement("Fe")->radius));
  EXPECT_EQ(qt::io::findElement("Q"), nullptr);
  // Mass files often round: 16.0 must find oxygen at 15.999 and 1.0 hydrogen at 1.008. The match
  // has a tolerance, though: 16.6 is about 0.6 away from oxygen and finds nothing.
  EXPECT_STREQ(qt::io::elementByMass(16.0)->symbol, "O");
  EXPECT_STREQ(qt::io::elementByMass(1.0)->symbol, "H");
  EXPECT_EQ(qt::io::elementByMass(16.6), nullptr);
  // Atomic numbers rise strictly through the table.
  for (const qt::io::Element* e = qt::io::elementsBegin() + 1; e != qt::io::elementsEnd(); ++e) {
    // The loop starts at the second entry, so e - 1 is always inside the table. A duplicate or
    // misplaced row fails here, and the symbol printed tells which one.
    EXPECT_GT(e->number, (e - 1)->number) << e->symbol;
  }
}

TEST(CliElements, RadiusTableFile) {
  const std::string path = testing::TempDir() + "quintarel_io_radii.txt";
  // The stream is a temporary: it is destroyed at the end of the statement, which flushes and
  // closes the file before it is read. Opening it again in the same way below truncates the old
  // content. This text covers a comment line, a lower-case symbol and a comment after a value.
  std::ofstream(path) << "# custom\nfe 2.0\nC 1.9  # bigger carbon\n";
  const qt::io::RadiusTable table = qt::io::readRadiusTable(path);
  // A radius from the file goes before the built-in one: iron, NaN by default, becomes 2.0 and
  // carbon changes from 1.70 to 1.9. Nitrogen is not listed and keeps its built-in 1.55.
  EXPECT_DOUBLE_EQ(qt::io::radiusFor(*qt::io::findElement("Fe"), table), 2.0);
  EXPECT_DOUBLE_EQ(qt::io::radiusFor(*qt::io::findElement("C"), table), 1.9);
  EXPECT_DOUBLE_EQ(qt::io::radiusFor(*qt::io::findElement("N"), table), 1.55);
  std::ofstream(path) << "C 1.7\nZz 1.0\n";
  EXPECT_EQ(errorOf([&] { qt::io::readRadiusTable(path); }), path + ":2: unknown element 'Zz'");
  std::ofstream(path) << "C -1\n";
  EXPECT_EQ(errorOf([&] { qt::io::readRadiusTable(path); }), path + ":1: radius must be a positive finite number");
}

}  // namespace

// ---- library readers and the traps of files as users have them -----------------------------
namespace {

// Sums the standard atomic weights of a set. The result of findElement is dereferenced unchecked,
// so each atom must carry a symbol the table knows; sets from the table format, which have no
// symbols, do not qualify.
double massOf(const qt::io::CoordinateSet& set) {
  double mass = 0.0;
  for (const auto& atom : set.atoms) mass += qt::io::findElement(atom.element)->weight;
  return mass;
}

TEST(CliReaders, PdbWithoutElementColumnsNeverTurnsHydrogenIntoMetal) {
  // As MD tools write it: HG12 (Ile), HE21 (Gln), HE2, HD1 ... with blank columns 77-78.
  const Structure s = qt::io::readStructure(kFixtures + "/kiqh_no_elements.pdb", Format::Pdb);
  ASSERT_EQ(s.sets.size(), 1u);
  const auto& set = s.sets[0];
  // Set when elements were derived from atom names instead of being read from columns 77-78, so
  // that a caller can tell the user about it.
  EXPECT_TRUE(set.elementsGuessed);
  std::map<std::string, int> counts;
  for (const auto& atom : set.atoms) ++counts[atom.element];
  // Comparing the whole map also rules out extra elements: one hydrogen read as mercury or helium
  // would add a key as well as lower the count of H.
  EXPECT_EQ(counts, (std::map<std::string, int>{{"C", 23}, {"H", 40}, {"N", 8}, {"O", 6}}));
  // The weights add up to 524.623. The small tolerance allows for rounding, since the 77 atoms are
  // added in file order and the expected value is grouped by element.
  EXPECT_NEAR(massOf(set), 23 * 12.011 + 40 * 1.008 + 8 * 14.007 + 6 * 15.999, 1e-9);
  EXPECT_EQ(set.atoms[0].residue, "LYS");
  EXPECT_EQ(set.atoms[0].line, 2);
  // Left-justified hydrogen names in standard residues, and real metal ions beside them.
  const std::string text = pdbAtom("HG  ", 1.0).replace(17, 3, "SER") + pdbAtom("HE2 ", 2.0).replace(17, 3, "HIS") +
                           pdbAtom("HG1 ", 3.0).replace(17, 3, "LIG") + pdbAtom("HG  ", 4.0).replace(17, 3, " HG") +
                           pdbAtom("ZN  ", 5.0).replace(17, 3, " ZN");
  // The first and fourth records have the same atom name, "HG  ", and differ in the residue: in
  // SER it is a hydrogen, in a residue itself called HG it is mercury. HG1 in LIG, which is no
  // standard residue, must still come out as hydrogen.
  const Structure mixed = qt::io::parsePdb(text, "m.pdb");
  std::vector<std::string> elements;
  for (const auto& atom : mixed.sets[0].atoms) elements.push_back(atom.element);
  EXPECT_EQ(elements, (std::vector<std::string>{"H", "H", "H", "Hg", "Zn"}));
}

TEST(CliReaders, ByteOrderMarkIsAcceptedAndCrLineEndsAreNamed) {
  // The mark is three bytes in front of the first character. Left in place it would shift the
  // fixed columns of a first PDB record and hide its keyword. It is a string of its own because in
  // a literal such as "\xBF1" the digit would be taken as part of the hex escape.
  const std::string bom = "\xEF\xBB\xBF";
  const Structure pdb = qt::io::parsePdb(bom + pdbAtom(" N  ", 1.0, "N") + pdbAtom(" C  ", 2.0, "C"), "bom.pdb");
  ASSERT_EQ(pdb.sets[0].atoms.size(), 2u);  // the first atom is not lost
  EXPECT_EQ(pdb.sets[0].atoms[0].element, "N");
  EXPECT_EQ(qt::io::parseXyz(bom + "1\n\nC 0 0 0\n", "bom.xyz").sets[0].atoms.size(), 1u);
  EXPECT_EQ(qt::io::parseTable(bom + "0 0 0 1.5\n", "bom.table").sets[0].atoms.size(), 1u);
  EXPECT_EQ(qt::io::parsePqr(bom + "ATOM 1 N GLY 1 0 0 0 0.5 1.82\n", "bom.pqr").sets[0].atoms.size(), 1u);
  const char* cr = "CR line ends (a carriage return without a line feed): convert the file to LF line ends";
  EXPECT_EQ(errorOf([] { qt::io::parseXyz("1\r\rC 0 0 0\r", "mac.xyz"); }), std::string("mac.xyz:1: ") + cr);
  EXPECT_EQ(errorOf([] { qt::io::parseTable("0 0 0 1\n0 0 0 1\r0 0 0 1\r", "mac.table"); }), std::string("mac.table:2: ") + cr);
  EXPECT_EQ(qt::io::parseTable("0 0 0 1\r\n1 0 0 1\r\n", "dos.table").sets[0].atoms.size(), 2u);  // CR LF is fine
}

// Holds std::string members, unlike BadCase, because the texts are put together at run time from
// generated atom records.
struct ModelCase {
  const char* name;
  std::string text;
  std::vector<int> numbers;  // sets as the file numbers them
  std::string note;          // expected in the notes ("" : none)
};
// Without this overload googletest would have to print the parameter as raw bytes; the case name
// is enough to find the entry.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }
class PdbModels : public testing::TestWithParam<ModelCase> {};

TEST_P(PdbModels, NumberedAsTheFileDoesWithANoteForEachIrregularity) {
  const ModelCase& c = GetParam();
  const Structure s = qt::io::parsePdb(c.text, "m.pdb");
  std::vector<int> numbers;
  for (const auto& set : s.sets) numbers.push_back(set.number);
  EXPECT_EQ(numbers, c.numbers);
  // The notes are joined with a separator so that one search covers them all and a failure prints
  // the full list. A case with a note accepts further notes beside it, while a case without one
  // demands that there are none.
  std::string notes;
  for (const std::string& note : s.notes) notes += note + "|";
  if (c.note.empty()) {
    EXPECT_EQ(notes, "");
  } else {
    EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
  }
}

const std::string kO = pdbAtom(" O  ", 1.0, "O"), kC = pdbAtom(" C  ", 2.0, "C");
// These irregularities are notes, not errors: the atoms are still returned. The expected numbers
// come from the MODEL records and not from the position in the result: with model 2 empty the sets
// are numbered 1 and 3, and a lone MODEL 5 gives 5. A file without MODEL records gives one set
// numbered 1.
INSTANTIATE_TEST_SUITE_P(
    CliReaders, PdbModels,
    testing::Values(
        ModelCase{"Regular", "MODEL        1\n" + kO + "ENDMDL\nMODEL        2\n" + kO + "ENDMDL\n", {1, 2}, ""},
        ModelCase{"NoModelRecords", kO + kC, {1}, ""},
        ModelCase{"DifferentAtomCounts", "MODEL        1\n" + kO + kC + "ENDMDL\nMODEL        2\n" + kO + "ENDMDL\n", {1, 2},
                  "the models have different atom counts (model 1: 2 atoms, model 2: 1 atom)"},
        ModelCase{"EmptyModelKeepsTheNumbering",
                  "MODEL        1\n" + kO + "ENDMDL\nMODEL        2\nENDMDL\nMODEL        3\n" + kO + "ENDMDL\n", {1, 3},
                  "model 2 (line 4) has no atoms and is left out"},
        ModelCase{"ModelWithoutEndmdlBeforeTheNext", "MODEL        1\n" + kO + "MODEL        2\n" + kO + "ENDMDL\n", {1, 2},
                  "line 3: MODEL without ENDMDL before it; model 1 ends here"},
        ModelCase{"ModelWithoutEndmdlAtTheEnd", "MODEL        5\n" + kO, {5},
                  "MODEL 5 (line 1) has no ENDMDL; it ends at the end of the file"}),
    [](const testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

// In contrast to the notes above, these faults leave it unclear which model an atom belongs to, or
// leave no atoms at all, and are refused.
TEST(CliReaders, PdbModelFaultsNameTheLine) {
  EXPECT_EQ(errorOf([] { qt::io::parsePdb(kO + "MODEL        1\n" + kO + "ENDMDL\n", "m.pdb"); }),
            "m.pdb:1: ATOM/HETATM record outside MODEL ... ENDMDL in a file with models");
  EXPECT_EQ(errorOf([] { qt::io::parsePdb("MODEL        1\n" + kO + "ENDMDL\n" + kC, "m.pdb"); }),
            "m.pdb:4: ATOM/HETATM record outside MODEL ... ENDMDL in a file with models");
  EXPECT_EQ(errorOf([] { qt::io::parsePdb("MODEL        1\n" + kO + "ENDMDL\nMODEL        1\n" + kO + "ENDMDL\n", "m.pdb"); }),
            "m.pdb:4: MODEL 1 repeats the model number of line 1");
  EXPECT_EQ(errorOf([] { qt::io::parsePdb("MODEL        1\nENDMDL\n", "m.pdb"); }), "m.pdb: every model is empty");
  // The replacement is exactly 8 characters, the width of the y field, so z and the element
  // columns stay in place. The message quotes the value without its blanks.
  EXPECT_EQ(errorOf([] { qt::io::parsePdb(kO + pdbAtom(" C  ", 2.0, "C").replace(38, 8, "    1.x "), "m.pdb"); }),
            "m.pdb:2: y coordinate '1.x' is not a number");
  EXPECT_EQ(errorOf([] { qt::io::parsePdb(pdbAtom(" X  ", 2.0, "XX"), "m.pdb"); }), "m.pdb:1: unknown element 'XX'");
}

// Covers two departures from plain blank-separated PQR: an element column after the radius, and
// coordinates that fill their width and run into each other.
TEST(CliReaders, PqrWithElementColumnAndRunTogetherCoordinates) {
  const Structure s = qt::io::readStructure(kFixtures + "/obabel_element_column.pqr", Format::Pqr);
  const auto& atoms = s.sets[0].atoms;
  ASSERT_EQ(atoms.size(), 6u);
  EXPECT_EQ(atoms[1].element, "H");  // HZ1 from the element column
  EXPECT_EQ(atoms[3].element, "H");  // HG12
  EXPECT_DOUBLE_EQ(atoms[0].charge, 0.0966);
  EXPECT_DOUBLE_EQ(atoms[3].radius, 0.6);
  EXPECT_EQ(atoms[0].residue, "LYS");
  EXPECT_EQ(atoms[0].chain, "A");
  EXPECT_DOUBLE_EQ(atoms[4].x, 68.227);  // "68.227-100.558": fixed columns
  // Splitting at blanks would see "68.227-100.558" as one field and leave the line one short, so
  // it has to be cut at the fixed columns. The values after it, checked on this atom and the next,
  // must not shift.
  EXPECT_DOUBLE_EQ(atoms[4].y, -100.558);
  EXPECT_DOUBLE_EQ(atoms[5].z, 1.0);
  EXPECT_DOUBLE_EQ(atoms[5].radius, 1.6612);
  EXPECT_EQ(atoms[4].element, "C");
  EXPECT_EQ(atoms[4].residueNumber, 2);
  // This line has 11 fields, as many as one with a chain and no element. The expected message
  // shows that the last field is recognised as an element column, not that the fields are shifted
  // to make room for a chain.
  EXPECT_EQ(errorOf([] { qt::io::parsePqr("ATOM 1 N GLY 1 0 0 0 0.5 1.82 Qq\n", "e.pqr"); }), "e.pqr:1: unknown element 'Qq'");
}

// A bare count after the last atom of a frame starts a new frame, while other text there is an
// error, as in XyzTrailingText above. The comment line of each frame becomes the name of its set.
TEST(CliReaders, MultiFrameXyzGivesOneSetPerFrame) {
  const Structure s = qt::io::parseXyz("2\nconformer A -12.5\nC 0 0 0\nO 1.2 0 0\n2\nconformer B\nC 0 0 0\nO 0 1.3 0\n\n", "c.xyz");
  ASSERT_EQ(s.sets.size(), 2u);
  EXPECT_EQ(s.sets[1].number, 2);
  EXPECT_EQ(s.sets[0].name, "conformer A -12.5");
  EXPECT_DOUBLE_EQ(s.sets[1].atoms[1].y, 1.3);
  EXPECT_EQ(s.sets[1].atoms[1].line, 8);
  EXPECT_TRUE(s.notes.empty());
  // In a later frame the message must point at that frame's own count line, 4, since "the first
  // line" would be the wrong one.
  EXPECT_EQ(errorOf([] { qt::io::parseXyz("1\n\nC 0 0 0\n2\n\nC 0 0 0\n", "c.xyz"); }),
            "c.xyz:6: the file ends after 1 of the 2 atoms line 4 announces");
}

TEST(CliReaders, SdfMoleculesFormalChargesPropertiesAndPartialCharges) {
  const Structure s = qt::io::readStructure(kFixtures + "/two_ions.sdf", Format::Sdf);
  ASSERT_EQ(s.sets.size(), 2u);
  const auto& tma = s.sets[0];
  EXPECT_EQ(tma.name, "tetramethylammonium");
  EXPECT_EQ(tma.charges, qt::io::ChargeKind::Formal);
  EXPECT_EQ(tma.atoms.size(), 17u);
  EXPECT_EQ(tma.atoms[1].element, "N");
  EXPECT_DOUBLE_EQ(tma.atoms[1].charge, 1.0);
  // With formal charges, atoms that carry none are NaN and not 0, the same rule as in the PDB
  // reader.
  EXPECT_TRUE(std::isnan(tma.atoms[0].charge));
  EXPECT_EQ(tma.properties.at("CCS_N2_A2"), "unknown");
  const auto& gly = s.sets[1];
  EXPECT_EQ(gly.charges, qt::io::ChargeKind::Partial);  // PUBCHEM_MMFF94_PARTIAL_CHARGES over the formal charge
  double sum = 0.0;
  for (const auto& atom : gly.atoms) sum += atom.charge;
  // The partial charges of the ion must add up to its net charge of +1, within the rounding of the
  // printed values. A single atom left at NaN would make the sum NaN and fail the check.
  EXPECT_NEAR(sum, 1.0, 1e-3);
  EXPECT_EQ(gly.firstLine, 44);  // the line after the first record's "$$$$"
  // The newer V3000 layout goes through the same Format::Sdf; the reader tells the two apart by
  // the content.
  const Structure v3000 = qt::io::readStructure(kFixtures + "/methylammonium_v3000.mol", Format::Sdf);
  ASSERT_EQ(v3000.sets[0].atoms.size(), 8u);
  EXPECT_DOUBLE_EQ(v3000.sets[0].atoms[1].charge, 1.0);
}

TEST(CliReaders, Mol2PartialCharges) {
  const Structure s = qt::io::readStructure(kFixtures + "/methylammonium.mol2", Format::Mol2);
  ASSERT_EQ(s.sets.size(), 1u);
  const auto& set = s.sets[0];
  EXPECT_EQ(set.charges, qt::io::ChargeKind::Partial);
  EXPECT_EQ(set.atoms[1].element, "N");
  EXPECT_EQ(set.atoms[1].label, "N2");
  EXPECT_DOUBLE_EQ(set.atoms[1].charge, -0.3);
  EXPECT_DOUBLE_EQ(set.atoms[7].z, -0.9054);
  // NO_CHARGES: the charge column is a placeholder, not charges; the N.4 atom type is N+.
  std::ifstream in(kFixtures + "/methylammonium.mol2");
  // The extra parentheses around the first argument keep the statement from being parsed as the
  // declaration of a function.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 12 is the length of "USER_CHARGES". If the fixture lost that word, find would return npos and
  // replace would throw, so the test cannot pass on an unchanged text.
  text.replace(text.find("USER_CHARGES"), 12, "NO_CHARGES");
  const Structure none = qt::io::parseMol2(text, "n.mol2");
  // With the column ignored, the charges fall back to those that the atom types imply: +1 on the
  // nitrogen, where the column gave -0.3, and NaN on the carbon.
  EXPECT_EQ(none.sets[0].charges, qt::io::ChargeKind::Formal);
  EXPECT_DOUBLE_EQ(none.sets[0].atoms[1].charge, 1.0);
  EXPECT_TRUE(std::isnan(none.sets[0].atoms[0].charge));
}

TEST(CliReaders, ReadingStopsWhenInterrupted) {
  const std::string path = testing::TempDir() + "quintarel_io_interrupted.table";
  {
    // The inner block closes the stream, so the whole file is on disk before it is read.
    std::ofstream out(path);
    for (int i = 0; i < 20000; ++i) out << "0 0 0 1.5\n";  // more than one piece of 64 KiB
  }
  qt::io::ReadOptions options;
  options.interrupted = [] { return true; };
  // The callback is polled while the file is read, and the partial result is discarded with an
  // error. The 20000 rows of 10 bytes make 200000 bytes, about three pieces of 64 KiB, so there is
  // a point between pieces at which to stop.
  EXPECT_EQ(errorOf([&] { qt::io::readStructure(path, Format::Table, options); }), path + ": interrupted while reading");
  options.interrupted = [] { return false; };
  // The same file with a callback that returns false must be read in full, which shows that the
  // pieces are joined without losing or splitting a row.
  EXPECT_EQ(qt::io::readStructure(path, Format::Table, options).sets[0].atoms.size(), 20000u);
}

TEST(CliReaders, MmcifModelsAltlocsAndBiologicalAssembly) {
  // Without the assembly option the atoms come back just as the file lists them, the asymmetric
  // unit alone.
  const Structure asu = qt::io::readStructure(kFixtures + "/dimer_assembly.cif", Format::Cif);
  ASSERT_EQ(asu.sets.size(), 1u);
  ASSERT_EQ(asu.sets[0].atoms.size(), 6u);  // the B position of the water is left out
  EXPECT_EQ(asu.sets[0].charges, qt::io::ChargeKind::Formal);
  EXPECT_DOUBLE_EQ(asu.sets[0].atoms[0].charge, 1.0);
  EXPECT_DOUBLE_EQ(asu.sets[0].atoms[5].x, 6.0);
  EXPECT_EQ(asu.sets[0].atoms[0].line, 24);  // the row of the _atom_site loop, for messages
  EXPECT_EQ(asu.sets[0].atoms[5].line, 29);
  qt::io::ReadOptions options;
  options.assembly = "1";
  const Structure dimer = qt::io::readStructure(kFixtures + "/dimer_assembly.cif", Format::Cif, options);
  // The assembly applies two operations to the 6 atoms, which makes 12. The alternate position of
  // the water stays left out in both copies.
  ASSERT_EQ(dimer.sets[0].atoms.size(), 12u);
  double xmin = 0.0;
  // A half turn about z takes (x, y, z) to (-x, -y, z), so the atom at x = 6.0 gets a copy at
  // -6.0, the lowest x of the dimer. Starting from 0.0 is enough because a negative value is
  // expected.
  for (const auto& atom : dimer.sets[0].atoms) xmin = std::min(xmin, atom.x);
  EXPECT_DOUBLE_EQ(xmin, -6.0);  // the copy turned by 180 degrees about z
  options.assembly = "7";
  // Just the option and its value are looked for, so the rest of the message may change freely.
  EXPECT_NE(errorOf([&] { qt::io::readStructure(kFixtures + "/dimer_assembly.cif", Format::Cif, options); }).find("--assembly 7"),
            std::string::npos);
}

TEST(CliReaders, LibraryReadersNameFileAndLineOfMalformedInput) {
  const std::string sdf = "m1\n  x\n\n  1  0  0  0  0  0  0  0  0  0999 V2000\n    0.0000    0.0000    1.0000 C   0  0  0  0\nM  END\n$$$$\n"
                          "m2\n  x\n\n  2  0  0  0  0  0  0  0  0  0999 V2000\n    0.0000    0.0000    0.0000 C   0  0  0  0\nM  END\n";
  const std::string sdfError = errorOf([&] { qt::io::parseSdf(sdf, "bad.sdf"); });
  // rfind with position 0 tests for a prefix. File, line and molecule are fixed, while the text
  // after them is left open.
  EXPECT_EQ(sdfError.rfind("bad.sdf:13: molecule 2: ", 0), 0u) << sdfError;
  const std::string mol2 = "@<TRIPOS>MOLECULE\nx\n 1 0 1\nSMALL\nNO_CHARGES\n\n@<TRIPOS>ATOM\n 1 C1 0.0 zero 0.0 C.3\n";
  EXPECT_EQ(errorOf([&] { qt::io::parseMol2(mol2, "bad.mol2"); }), "bad.mol2:8: y coordinate 'zero' is not a number");
  // Lines are the file's, in its second molecule too.
  const std::string good = "@<TRIPOS>MOLECULE\nx\n 1 0\nSMALL\nNO_CHARGES\n@<TRIPOS>ATOM\n 1 C1 0.0 0.0 0.0 C.3\n";
  EXPECT_EQ(errorOf([&] { qt::io::parseMol2(good + good + "@<TRIPOS>BOND\n1 1 2 1\n", "two.mol2"); }),
            "two.mol2:15: @<TRIPOS>BOND holds 1 bond, the counts line announces 0");
  const std::string cifError = errorOf([] { qt::io::parseCif("data_x\nloop_\n_atom_site.id\n_atom_site.Cartn_x\n'1 2\n", "bad.cif"); });
  EXPECT_EQ(cifError.rfind("bad.cif:5:", 0), 0u) << cifError;
  std::ifstream in(kFixtures + "/dimer_assembly.cif");
  std::string site((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  site.replace(site.find("3.629 -0.629 -0.629"), 5, "?");
  EXPECT_EQ(errorOf([&] { qt::io::parseCif(site, "site.cif"); }), "site.cif:28: atom H4 of NH4 1 (chain A) has no finite coordinates");
  EXPECT_EQ(errorOf([] { qt::io::parseSdf("", "e.sdf"); }), "e.sdf: the file is empty");
}

}  // namespace

// ---- ions from SMILES: the calibration's conformer rules, from C++ -------------------------
namespace {

TEST(CliSmiles, AdductRulesAndTheirRefusals) {
  // One list type serves both loops: in the first, site is the start of the chosen rule's
  // description, in the second the start of the error message.
  struct Case {
    const char* smiles;
    const char* adduct;
    const char* site;  // start of the rule's description, or of the error
  };
  // Atoms are numbered from 1 in the order the SMILES writes them: in [NH3+]CC(=O)[O-] the
  // nitrogen is 1 and the charged oxygen 5. The cases with several candidates show the preference:
  // the acid oxygen goes before the phenol, and the ring nitrogen with a lone pair before the
  // others in its molecule.
  for (const Case& c : {Case{"NCCc1ccncc1", "[M+H]+", "protonated N 1 (aliphatic amine N)"},
                        Case{"Cn1cnc2c1c(=O)n(C)c(=O)n2C", "[M+H]+", "protonated N 4 (aromatic N with a lone pair"},
                        Case{"OC(=O)CCc1ccc(O)cc1", "[M-H]-", "deprotonated O 1 (carboxylic acid O)"},
                        Case{"CC(C)=O", "[M+Na]+", "Na+ added as an ion of its own"},
                        Case{"C[N+](C)(C)C", "[M]+", "the charge as the SMILES gives it"},
                        // Zwitterions: the anion takes the proton, the cation gives it.
                        Case{"[NH3+]CC(=O)[O-]", "[M+H]+", "protonated O 5 (carboxylate O- of the zwitterion)"},
                        Case{"[NH3+]CC(=O)[O-]", "[M-H]-", "deprotonated N 1 (ammonium N-H of the zwitterion)"},
                        Case{"C[N+](C)(C)CC(=O)[O-]", "[M+H]+", "protonated O 8 (carboxylate O- of the zwitterion)"},
                        Case{"NC(=[NH2+])NCCCC(C(=O)[O-])N", "[M-H]-", "deprotonated N 3 (amidinium/guanidinium/iminium N-H"}}) {
    const qt::io::SmilesIon ion = qt::io::buildFromSmiles(c.smiles, c.adduct, 4);
    EXPECT_EQ(ion.site.rfind(c.site, 0), 0u) << c.smiles << ": " << ion.site;
    int total = 0;
    // NaN means no charge on the atom and has to be left out, or the sum would be meaningless. The
    // formal charges are whole numbers, so the cast loses nothing. The total must equal the charge
    // the ion reports, whichever rule placed it.
    for (const auto& atom : ion.structure.sets[0].atoms) total += std::isnan(atom.charge) ? 0 : static_cast<int>(atom.charge);
    EXPECT_EQ(total, ion.charge) << c.smiles;
  }
  // The sodium is counted in the formula: C3H6O plus Na is written C3H6NaO+, with the elements
  // after C and H in alphabetical order.
  EXPECT_EQ(qt::io::buildFromSmiles("CC(C)=O", "[M+Na]+", 2).formula, "C3H6NaO+");
  // Progress: the embedding, then each conformer minimised.
  std::vector<std::string> stages;
  qt::io::buildFromSmiles("NCCO", "[M+H]+", 3, nullptr,
                          [&stages](const char* stage, int done, int total) { stages.push_back(std::string(stage) + " " + std::to_string(done) + "/" + std::to_string(total)); });
  // Three conformers give one embedding report and then minimising from 0 to 3, five calls in all.
  // The exact list fixes both the order and the first report at 0, which lets a progress display
  // start before any work is done.
  EXPECT_EQ(stages, (std::vector<std::string>{"embedding 0/3", "minimising 0/3", "minimising 1/3", "minimising 2/3", "minimising 3/3"}));
  // The fourth argument is polled for a stop request, and nullptr, as passed above, means that
  // nothing is polled. The message has no file name in front because the input is a SMILES.
  EXPECT_EQ(errorOf([] { qt::io::buildFromSmiles("NCCO", "[M+H]+", 3, [] { return true; }); }), "interrupted while building conformers");
  // A zwitterion and its uncharged form give the same ions.
  for (const char* adduct : {"[M+H]+", "[M-H]-"}) {
    // Comparing the SMILES of the built ions works because both inputs must lead to the same
    // molecule and the same spelling; the conformers themselves are not compared here.
    EXPECT_EQ(qt::io::buildFromSmiles("[NH3+]CC(=O)[O-]", adduct, 1).smiles, qt::io::buildFromSmiles("NCC(=O)O", adduct, 1).smiles) << adduct;
  }
  // These errors start with the command-line option to correct, --adduct or --smiles.
  // Tetramethylammonium already has its charge and cannot take a proton under this rule, while
  // neutral CCO fails for [M]+ because that adduct adds no charge.
  for (const Case& c : {Case{"C[N+](C)(C)C", "[M+H]+", "--adduct [M+H]+: the SMILES carries a charge of 1 already"},
                        Case{"CCO", "[M]+", "--adduct [M]+: the SMILES must carry the charge +1 itself"},
                        Case{"CCO", "[M+K]+", "--adduct: '[M+K]+' must be [M+H]+, [M+Na]+, [M]+ or [M-H]-"},
                        Case{"C1CC", "[M+H]+", "--smiles: 'C1CC' is not a SMILES RDKit can read"},
                        Case{"CCCC", "[M+H]+", "--adduct [M+H]+: the molecule has no N or O to protonate"}}) {
    const std::string message = errorOf([&] { qt::io::buildFromSmiles(c.smiles, c.adduct, 2); });
    EXPECT_EQ(message.rfind(c.site, 0), 0u) << message;
  }
}

// What the calibration validated is what users run: the same ensemble, energies and
// selections as calibration/structures.py (Python RDKit, the same library underneath).
TEST(CliSmiles, ConformersMatchTheCalibrationPipeline) {
  // The probe runs the same interpreter as the comparison below. Where the modules are missing the
  // test is skipped and not failed, so the suite also runs on machines without them.
  if (std::system("/usr/bin/python3 -c 'import rdkit, numpy' > /dev/null 2>&1") != 0) GTEST_SKIP() << "no Python RDKit";
  // QUINTAREL_SOURCE_DIR must be a string literal, since it is joined to its neighbours at compile
  // time. The script uses single quotes throughout because the shell command wraps it in double
  // quotes. It prints four lines: the energies, the lowest and compact picks, the Boltzmann
  // selection and one coordinate. Python starts from the protonated SMILES, while the C++ side has
  // to arrive at the same ion from the neutral one.
  const std::string script =
      "import sys; sys.path.insert(0, '" QUINTAREL_SOURCE_DIR "/calibration'); import structures as s; from rdkit import Chem; "
      "m = Chem.AddHs(Chem.MolFromSmiles('[NH3+]CCCCCO')); e = s.mmff_ensemble(m, n_confs=12); "
      "print(*['%.10f' % x for x in e.energies]); "
      "print(*[s.select(m, e, r)[0][0] for r in ('lowest', 'compact')]); print(*s.select(m, e, 'boltzmann')[0]); "
      "print('%.10f' % e.coords[3][5][1])";
  FILE* pipe = popen(("/usr/bin/python3 -c \"" + script + "\"").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  // pclose waits for the script and returns its exit status, so it comes after all output is read.
  // A script that failed ends the test here, before its partial output is compared.
  ASSERT_EQ(pclose(pipe), 0) << text;
  // The 12 must match n_confs in the script, or the two ensembles differ in size.
  const qt::io::SmilesIon ion = qt::io::buildFromSmiles("NCCCCCO", "[M+H]+", 12);
  const auto& e = ion.ensemble;
  std::ostringstream cpp;
  cpp.precision(10);
  for (std::size_t i = 0; i < e.energies.size(); ++i) {
    char value[32];
    // The same "%.10f" as in the script, so that equal numbers give equal text; the comparison at
    // the end is one of strings, to ten decimals.
    std::snprintf(value, sizeof value, "%.10f", e.energies[i]);
    cpp << (i == 0 ? "" : " ") << value;
  }
  cpp << "\n" << e.lowest << " " << e.compact << "\n";
  // Joined with single blanks and no blank at the end, the way Python's print separates its
  // arguments.
  for (std::size_t i = 0; i < e.boltzmann.size(); ++i) cpp << (i == 0 ? "" : " ") << e.boltzmann[i];
  char y[32];
  // The same value as e.coords[3][5][1] in the script: conformer 3, atom 5, y, all counted from 0.
  // It compares geometry, which matching energies alone would not prove.
  std::snprintf(y, sizeof y, "%.10f", e.conformers[3][5].y);
  cpp << "\n" << y << "\n";
  // One comparison covers all four lines, so a change in the number of conformers, their order,
  // the energies or the selection rules on one side alone fails here.
  EXPECT_EQ(cpp.str(), text);
}

}  // namespace
