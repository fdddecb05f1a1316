// The program's option handling and raw-mode argument checks: every refusal is one line on
// standard error naming what is wrong, with a non-zero exit code and nothing on standard
// output. None of these cases runs a trajectory.
#include <gtest/gtest.h>

#include <ostream>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "physical/physics.h"
#include "physical/results.h"
#include "tests/cli/app_helpers.h"

namespace {

// Each case builds an argument list or a JSON case, hands it to run, which calls the program in
// this process with captured streams, and checks the Outcome. Refusals end in expectRefusal, which
// also demands an empty standard output and a single line break at the end of standard error. The
// cases go from options to input files and raw JSON, then to charge placement and SMILES input,
// whose small computations are read back from the JSON or the summary. kFixtures, the folder of
// the input files set at build time, stays visible in the unnamed namespaces reopened further
// down.
const std::string kFixtures = QUINTAREL_CLI_FIXTURES;

using qt::cli::test::expectRefusal;
using qt::cli::test::Outcome;
using qt::cli::test::run;
using qt::cli::test::writeTemp;

// The option list is kept by hand, so a new option is covered once its name is added here. The
// streamed option name tells which entry of the loop failed.
TEST(CliOptions, HelpDocumentsEveryOption) {
  const Outcome r = run({"--help"});
  EXPECT_EQ(r.code, 0);
  for (const char* option :
       {"ION_FILE", "--format", "--set", "--charge", "--no-charges", "--ion-mass", "--radii", "--element-radii", "--gas",
        "--gas-mass", "--polarizability", "--no-polarization", "--probe-radius", "--temperature", "--pressure",
        "--trajectories", "--rotations", "--target-error", "--max-rotations", "--axes", "--seed", "--threads", "--diffuse-fraction", "--reflection",
        "--reemission", "--launch-energy", "--deltatenhance", "--multiplier", "--boxdomain", "--kappa", "--vc",
        "--per-rotation", "--json", "--quiet", "--version", "quintarel raw", "quintarel batch"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
  // The raw subcommand has a help text of its own, asked for by naming the subcommand first.
  const Outcome raw = run({"raw", "--help"});
  EXPECT_EQ(raw.code, 0);
  EXPECT_NE(raw.out.find("CASE"), std::string::npos);
}

// The first call names a valid file so that the unknown option is the one thing wrong. The second
// passes no arguments, yet run still puts the program name in front, so runApp sees a list of one
// and must ask for the input file.
TEST(CliOptions, UnknownOptionIsAUsageError) {
  expectRefusal(run({kFixtures + "/hard_sphere.table", "--bogus"}), qt::cli::kExitUsage, "--bogus");
  expectRefusal(run({}), qt::cli::kExitUsage, "ION_FILE");
}

// One row of the refusal table. The name becomes part of the test's name, so it must be unique and
// hold letters, digits or underscores. The message is searched for inside standard error and may
// therefore stop before the end of the real text, as the HexPressure row does inside its bracket.
struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};
// Test names and failure messages show the case by its name.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class OptionRefusal : public testing::TestWithParam<OptionCase> {};

// A valid table comes first and the case's arguments follow, so the refusal can come from the
// options alone. Joining the program name directly to the message makes the option's long name
// open the line: "-T", "-5" must be reported as "quintarel: --temperature: -5 ...", whichever
// spelling was typed.
TEST_P(OptionRefusal, NamesTheOption) {
  std::vector<std::string> args{kFixtures + "/hard_sphere.table"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  expectRefusal(run(args), qt::cli::kExitUsage, std::string("quintarel: ") + GetParam().message);
}

// Several rows differ only in which check catches them. A launch energy of 0 fails the test for a
// positive number, while 1e-300 passes that and fails the range [1e-06, 1]. A pressure of -1atm is
// reported as -101325, so the unit is converted before the sign is tested. "many" and "0x10" draw
// different messages for the same option. The rows 715827882 and 715827883 sit on both sides of a
// limit: three times the first is 2147483646, which still fits a signed 32-bit count, and three
// times the second does not.
INSTANTIATE_TEST_SUITE_P(
    CliOptions, OptionRefusal,
    testing::Values(
        OptionCase{"NegativeTemperature", {"-T", "-5"}, "--temperature: -5 must be a positive number"},
        OptionCase{"ZeroTemperature", {"--temperature", "0"}, "--temperature: 0 must be a positive number"},
        OptionCase{"ZeroPressure", {"--pressure", "0"}, "--pressure: 0 must be a positive number"},
        OptionCase{"NegativePressure", {"--pressure", "-1atm"}, "--pressure: -101325 must be a positive number"},
        OptionCase{"PressureUnit", {"--pressure", "3furlongs"}, "--pressure: unknown unit 'furlongs'"},
        OptionCase{"FractionalTrajectories", {"-n", "2.5"}, "--trajectories: 2.5 is not a whole number"},
        OptionCase{"NoTrajectories", {"-n", "0"}, "--trajectories: 0 must be a whole number from 1 to 715827882"},
        // The kernel's limit, checked by the program under the option's name.
        OptionCase{"TrajectoriesBeyondTheKernel", {"-n", "715827883"},
                   "--trajectories: 715827883 must be a whole number from 1 to 715827882"},
        // Decimal numbers only: no hexadecimal, no inf or nan.
        OptionCase{"HexPressure", {"-p", "0x10"}, "--pressure: '0x10' is not a pressure (a decimal number"},
        OptionCase{"InfinitePressure", {"-p", "inf"}, "--pressure: 'inf' is not a pressure (a decimal number"},
        OptionCase{"HexTemperature", {"-T", "0x1F4"}, "--temperature: '0x1F4' is not a decimal number"},
        OptionCase{"HexTrajectories", {"-n", "0x10"}, "--trajectories: '0x10' is not a decimal number"},
        OptionCase{"InfiniteSeed", {"-s", "inf"}, "--seed: 'inf' is not a decimal number"},
        // Extreme but finite settings lie outside the physically meaningful ranges.
        OptionCase{"TinyLaunchEnergy", {"--launch-energy", "1e-300"}, "--launch-energy: 1e-300 must lie in [1e-06, 1] kT"},
        OptionCase{"HugePolarizability", {"--polarizability", "1e300"}, "--polarizability: 1e+300 must lie in [0, 100] A^3"},
        OptionCase{"HugeTemperature", {"-T", "1e300"}, "--temperature: 1e+300 must lie in [1, 10000] K"},
        OptionCase{"TinyPressure", {"-p", "1e-300"}, "--pressure: 1e-300 must lie in [0.001, 100000000] Pa"},
        OptionCase{"HugeCharge", {"--charge", "1e300"}, "--charge: 1e+300 must lie in [-300, 300] e"},
        OptionCase{"ThousandCharges", {"--charge", "-1000"}, "--charge: -1000 must lie in [-300, 300] e"},
        OptionCase{"HugeDeltatenhance", {"--deltatenhance", "1e6"}, "--deltatenhance: 1000000 must lie in [1, 100000]"},
        OptionCase{"HugeBoxdomain", {"--boxdomain", "1e300"}, "--boxdomain: 1e+300 must lie in [0, 10000] A"},
        OptionCase{"FractionalRotations", {"-r", "1.5"}, "--rotations: 1.5 is not a whole number"},
        OptionCase{"AxesNeedThreeRotations", {"--axes", "-r", "4"}, "--rotations: 4 must be 3 with --axes"},
        OptionCase{"UnknownGas", {"--gas", "Xe"}, "--gas: unknown gas 'Xe'"},
        OptionCase{"NegativeSeed", {"--seed", "-1"}, "--seed: -1 must be a whole number from 0 to 4294967295"},
        OptionCase{"DiffuseFraction", {"-a", "1.5"}, "--diffuse-fraction: 1.5 must lie in [0, 1]"},
        OptionCase{"Reflection", {"--reflection", "sideways"}, "--reflection: 'sideways' must be cosine or mirror"},
        OptionCase{"Reemission", {"--reemission", "hot"}, "--reemission: 'hot' must be thermal, fixed or incident"},
        OptionCase{"ZeroCharge", {"--charge", "0"}, "--charge: 0 must be a non-zero number"},
        OptionCase{"NegativeProbeRadius", {"--probe-radius", "-0.5"}, "--probe-radius: -0.5 must be a number >= 0"},
        OptionCase{"LaunchEnergy", {"--launch-energy", "0"}, "--launch-energy: 0 must be a positive number"},
        OptionCase{"NotANumber", {"-n", "many"}, "Could not convert: --trajectories = many"},
        OptionCase{"PolarizabilityContradiction", {"--no-polarization", "--polarizability", "1"},
                   "--no-polarization: contradicts --polarizability"},
        OptionCase{"TargetErrorUnit", {"--target-error", "1nm"}, "--target-error: '1nm' must be a percentage"},
        OptionCase{"TargetErrorZero", {"--target-error", "0%"}, "--target-error: '0%' must be positive"},
        OptionCase{"TargetErrorAndRotations", {"--target-error", "1%", "-r", "10"}, "--target-error: contradicts --rotations"},
        OptionCase{"TargetErrorAndAxes", {"--target-error", "1%", "--axes"}, "--target-error: needs random orientations"},
        OptionCase{"MaxRotations", {"--max-rotations", "1"}, "--max-rotations: must be 2 or more"}),
    [](const testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

// These command lines are well formed and the fault lies in what the file holds or lacks, so the
// exit code is kExitFailure and not kExitUsage. Messages that concern a line give the path, a
// colon and the line number.
TEST(CliInputs, FileFaultsNameFileAndLine) {
  expectRefusal(run({"/nonexistent/ion.xyz"}), qt::cli::kExitFailure, "quintarel: /nonexistent/ion.xyz: cannot open the file");
  const std::string bad = writeTemp("bad.table", "# ion\n0 0 0 1.5\n0 0 x 1.5\n");
  expectRefusal(run({bad}), qt::cli::kExitFailure, bad + ":3: z coordinate 'x' is not a number");
  // The content would pass as a plain table; the extension alone makes the format unknown.
  const std::string ext = writeTemp("ion.gro", "0 0 0 1\n");
  expectRefusal(run({ext}), qt::cli::kExitFailure, "cannot tell the format from the extension 'gro'");
  expectRefusal(run({kFixtures + "/two_conformers.mfj", "--set", "3"}), qt::cli::kExitFailure,
                "--set: 3 exceeds the 2 coordinate set(s)");
  // A plain table has no elements to take radii from.
  expectRefusal(run({kFixtures + "/three_atoms.table", "--element-radii"}), qt::cli::kExitFailure,
                "a plain table has no element symbols");
  const std::string iron = writeTemp("iron.xyz", "1\n\nFe 0 0 0\n");
  expectRefusal(run({iron}), qt::cli::kExitFailure, iron + ":3: no default radius for element Fe: give one in a radius table");
  // The charges +0.3 and -0.3 cancel. A sum of zero is not taken as the charge of an ion, so the
  // program must ask for one.
  const std::string neutral = writeTemp("neutral.xyz", "2\n\nC 0 0 0 0.3\nO 1.2 0 0 -0.3\n");
  expectRefusal(run({neutral}), qt::cli::kExitFailure, "the partial charges sum to 0.000000: give the ion's charge with --charge");
}

// Positions no ion has (or that overflow with the file's factor) are errors naming file and line.
TEST(CliInputs, CoordinatesBeyondAnyIonNameFileAndLine) {
  const std::string far = writeTemp("far.xyz", "2\n\nC 0 0 0\nC 1e308 0 0\n");
  expectRefusal(run({far}), qt::cli::kExitFailure, far + ":4: x coordinate 1e+308 A (after units and correction factor) lies beyond");
  const std::string overflow =
      writeTemp("overflow.mfj", "overflowing factor\n1\n2\nang\nnone\n1e300\n0 0 0 12.0\n0 1e10 0 12.0\n");
  expectRefusal(run({overflow}), qt::cli::kExitFailure, overflow + ":8: y coordinate inf A");
}

// ---- raw mode -------------------------------------------------------------------------

// A complete, valid case; the tests break one thing at a time.
qt::physical::Json validCase() {
  qt::physical::Json j = qt::physical::Json::object();
  // Every input gets a number, which is enough for the checks on count and type that these tests
  // are about.
  for (int i = 0; i < qt::physical::kInputCount; ++i) j[qt::physical::kInputNames[static_cast<std::size_t>(i)]] = 1.0;
  // Set after the loop so that the table replaces whatever scalar the loop left under this key.
  // The outer braces hold one row of four columns, which agrees with the Number_atoms of 1 from
  // the loop.
  j["DATA_atoms"] = {{0.0, 0.0, 0.0, 3.0}};
  return j;
}

// Writes the case to a temporary file and runs it in raw mode. The path ends in the given name,
// which is why the expected messages can begin with "case.json:". Repeated calls in one test reuse
// the same path, and each run has finished before the next call overwrites the file.
Outcome runRaw(const qt::physical::Json& c, const std::string& name = "case.json") {
  return run({"raw", writeTemp(name, c.dump())});
}

// Three faults of the case as a whole: a name left out, a name too many, and a top level that is
// no object. Each starts from a new validCase, so no fault carries over into the next.
TEST(CliRaw, CountChecksNameTheInput) {
  qt::physical::Json missing = validCase();
  missing.erase("seedn");
  expectRefusal(runRaw(missing), qt::cli::kExitFailure, "case.json: input 'seedn' is missing");
  qt::physical::Json extra = validCase();
  extra["speed"] = 1.0;
  expectRefusal(runRaw(extra), qt::cli::kExitFailure, "case.json: unknown input 'speed'");
  expectRefusal(runRaw(qt::physical::Json::array()), qt::cli::kExitFailure, "the case must be a JSON object");
}

// One input of an otherwise valid case and the value that spoils it. The value is kept as Json so
// that a row can hold any type, null and nested arrays included.
struct RawCase {
  const char* name;
  const char* input;
  qt::physical::Json value;
  const char* message;
};
// Test names and failure messages show the case by its name.
void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class RawRefusal : public testing::TestWithParam<RawCase> {};

// Assigning to the key replaces the valid value and leaves the other inputs alone, so the message
// must name exactly this input.
TEST_P(RawRefusal, NamesTheInput) {
  qt::physical::Json c = validCase();
  c[GetParam().input] = GetParam().value;
  expectRefusal(runRaw(c), qt::cli::kExitFailure, std::string("case.json: input '") + GetParam().input + "': " + GetParam().message);
}

// The scalar rows show that no type is converted silently: text, a boolean, null and an array are
// all refused where a number belongs. Non-finite values are written as the three strings the
// message lists. Rows and columns are counted from one, so "x" as the third entry of the only row
// is "row 1, column 3", and a second row of three entries is measured against the four of the
// first.
INSTANTIATE_TEST_SUITE_P(
    CliRaw, RawRefusal,
    testing::Values(
        RawCase{"VectorSeed", "seedn", {1.0, 2.0}, "must be a real double scalar"},
        RawCase{"TextCharge", "z", "one", "must be a real double scalar (a number, \"NaN\", \"Infinity\" or \"-Infinity\"), found string"},
        RawCase{"BoolBox", "boxdomain", true, "must be a real double scalar (a number, \"NaN\", \"Infinity\" or \"-Infinity\"), found boolean"},
        RawCase{"NullRotations", "n_rotations", nullptr, "must be a real double scalar (a number, \"NaN\", \"Infinity\" or \"-Infinity\"), found null"},
        RawCase{"TableNotRows", "DATA_atoms", 5.0, "must be an array of rows, found number"},
        RawCase{"EightColumns", "DATA_atoms", {{0, 0, 0, 1, 0, 0, 0, 0}}, "8 columns: at most 7"},
        RawCase{"RaggedRows", "DATA_atoms", {{0, 0, 0, 1}, {0, 0, 0}}, "row 2 has 3 columns, row 1 has 4"},
        RawCase{"TextEntry", "DATA_atoms", {{0, 0, "x", 1}}, "row 1, column 3 is not a real number"}),
    [](const testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

// The JSON text is edited by hand because a Json number cannot hold 1e400: as a double it would
// already be infinite before the text is written.
TEST(CliRaw, NumberBeyondDoubleRangeNamesTheInput) {
  std::string text = validCase().dump();
  const std::string key = "\"a\":1.0";
  // The search relies on dump writing no blank after the colon and 1.0 with its decimal. Without
  // this stop, a failed search would make replace throw instead of giving a clear failure.
  ASSERT_NE(text.find(key), std::string::npos);
  text.replace(text.find(key), key.size(), "\"a\":1e400");
  expectRefusal(run({"raw", writeTemp("overflow.json", text)}), qt::cli::kExitFailure,
                "overflow.json: input 'a': a number beyond the range of a double");
}

// Two inputs are broken at once, and the one set last here must be reported. The order of the
// checks thus comes from the kernel's argument list and not from the order in which a caller fills
// in the values.
TEST(CliRaw, FirstFailureInArgumentOrderIsReported) {
  qt::physical::Json c = validCase();
  c["RezuvoVE"] = "x";
  c["deltatenhance"] = {1};
  expectRefusal(runRaw(c), qt::cli::kExitFailure, "input 'deltatenhance'");
}

// Walks the row limit from above to below and then down to zero. Each step removes the fault of
// the step before, so the refusal moves on from the program's own checks to those of the kernel.
TEST(CliRaw, TableBounds) {
  qt::physical::Json c = validCase();
  qt::physical::Json rows = qt::physical::Json::array();
  // One row more than the limit, 150001, each with the 7 columns that are still allowed, so the
  // row count is the only fault.
  for (int i = 0; i < qt::physical::kMaxTableRows + 1; ++i) rows.push_back({0, 0, 0, 1, 0, 0, 0});
  c["DATA_atoms"] = rows;
  expectRefusal(runRaw(c), qt::cli::kExitFailure, "input 'DATA_atoms': 150001 rows: at most 150000");
  // 150000 rows of 7 columns pass the checks; the mismatched Number_atoms is then the
  // kernel's refusal, before any trajectory runs.
  rows.erase(rows.end() - 1);
  // Number_atoms is still the 1 of validCase, against 150000 rows. That the kernel's message
  // appears proves that the table got past the earlier checks.
  c["DATA_atoms"] = rows;
  expectRefusal(runRaw(c), qt::cli::kExitFailure,
                "the kernel stopped: Number_atoms must equal the number of rows of DATA_atoms (Quintarel:invalidInput)");
  // An empty table passes the checks too (0 x 0); the kernel refuses it.
  c["DATA_atoms"] = qt::physical::Json::array();
  // Zero agrees with the number of rows, which leaves the emptiness of the table as the reason for
  // the refusal.
  c["Number_atoms"] = 0.0;
  expectRefusal(runRaw(c), qt::cli::kExitFailure, "DATA_atoms must hold at least one atom");
}

// Counts whose result arrays could not be held in 32-bit counts: refused, no crash.
TEST(CliRaw, RotationCountsBeyondTheResultArrayAreRefused) {
  // Both counts fit a signed 32-bit integer by themselves, so a check of the count alone would
  // accept them. Three entries per rotation would not fit: 3 x 1.5e9 is 4.5e9, above 2147483647.
  // The largest count accepted, 715827882, gives 2147483646.
  for (double rotations : {1.5e9, 2147483647.0}) {
    qt::physical::Json c = validCase();
    c["n_rotations"] = rotations;
    c["N_total"] = 60.0;
    expectRefusal(runRaw(c), qt::cli::kExitFailure,
                  "the kernel stopped: n_rotations must be a number from 0 to 715827882 (Quintarel:invalidInput)");
  }
}

// The broken text spans two lines, yet the refusal must still be a single one. The expected text
// stops after "invalid JSON: " because the details behind it are the parser's wording. A case file
// that cannot be opened is a failure, while a command line without a case is a usage error.
TEST(CliRaw, InvalidJsonAndMissingFile) {
  expectRefusal(run({"raw", writeTemp("broken.json", "{\"boxdomain\": 1,\n  \"a\": }")}), qt::cli::kExitFailure,
                "broken.json: invalid JSON: ");
  expectRefusal(run({"raw", "/nonexistent/case.json"}), qt::cli::kExitFailure, "/nonexistent/case.json: cannot open the file");
  expectRefusal(run({"raw"}), qt::cli::kExitUsage, "CASE");
}

}  // namespace

// ---- charges: where they sit and why, and what is refused -----------------------------------
namespace {

using qt::cli::test::Outcome;
using qt::cli::test::run;

// One rule for placing the charge, or one refusal. The exit code decides which fields count: on
// failure the text is matched against the error and the last two fields, written as 0, are not
// read.
struct ChargeCase {
  const char* name;
  std::vector<std::string> args;  // after the file
  const char* file;               // fixture
  int code;
  std::string expected;  // in the charge placement (success) or the message (failure)
  double total;          // the kernel's z on success
  int sites;             // atoms carrying a charge in the kernel's table (-1: centroid, 4 columns)
};
void PrintTo(const ChargeCase& c, std::ostream* os) { *os << c.name; }
class ChargeRules : public testing::TestWithParam<ChargeCase> {};

// A successful run is checked twice: the wording that explains the placement, and the table the
// kernel received. The wording alone could claim one thing while the kernel was given another.
TEST_P(ChargeRules, SayWhereTheChargeSitsOrRefuse) {
  const ChargeCase& c = GetParam();
  // The elements model is named because a calibrated model places the charge by its own rule,
  // which would hide the rules tested here. Two rotations of 100 trajectories keep the runs short,
  // since no cross section is checked.
  std::vector<std::string> args{kFixtures + "/" + c.file, "--model", "elements", "-n", "100", "-r", "2", "--json"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Outcome r = run(args);
  // Stops the test on a wrong exit code, as standard output would then not be the JSON parsed
  // below.
  ASSERT_EQ(r.code, c.code) << r.err;
  if (c.code != 0) {
    qt::cli::test::expectRefusal(r, c.code, c.expected);
    return;
  }
  const qt::physical::Json j = qt::physical::Json::parse(r.out);
  const auto& ion = j["runs"][0]["ion"];
  EXPECT_NE(ion["charge_placement"].get<std::string>().find(c.expected), std::string::npos) << ion["charge_placement"];
  const auto& in = j["runs"][0]["kernel_inputs"];
  EXPECT_EQ(in["z"].get<double>(), c.total);
  const auto& rows = in["DATA_atoms"];
  // A charge at the centroid belongs to no atom, so the table has no charge column and keeps four
  // columns.
  if (c.sites < 0) {
    EXPECT_EQ(rows[0].size(), 4u);
  } else {
    ASSERT_EQ(rows[0].size(), 5u);
    int charged = 0;
    double sum = 0.0;
    for (const auto& row : rows) {
      // Atoms without a charge have no number in the fifth column, so counting the numeric entries
      // gives the sites. With --charge-state 2 that must be exactly two entries with a sum near 2.
      if (row[4].is_number()) {
        ++charged;
        sum += row[4].get<double>();
      }
    }
    EXPECT_EQ(charged, c.sites);
    // The total z is compared exactly above, but the sum over the atoms may differ from it by up
    // to 0.011.
    EXPECT_NEAR(sum, c.total, 0.011);
  }
}

// The rows form small groups around one file. For the pqr file, whose charges sum to +1, asking
// for +6 is refused, while +2 with --rescale-charges keeps the five sites and changes their sum.
// For the protein, no charge is refused, a charge without a place is refused, and
// --charge-at-centroid or --charge-state settles it. Its three basic sites accept two protons and
// refuse four.
INSTANTIATE_TEST_SUITE_P(
    CliCharges, ChargeRules,
    testing::Values(
        ChargeCase{"PqrPartialCharges", {}, "glycine_fragment.pqr", 0, "on the atoms: the file's partial charges", 1, 5},
        ChargeCase{"PqrSumDiffersFromTheGivenCharge", {"-z", "6"}, "glycine_fragment.pqr", 1,
                   "the partial charges sum to +1.0000, not to the charge +6.0000 given: spread the difference over the atoms with --rescale-charges", 0, 0},
        ChargeCase{"RescaledOnRequest", {"-z", "2", "--rescale-charges"}, "glycine_fragment.pqr", 0, "by --rescale-charges", 2, 5},
        ChargeCase{"PdbFormalCharge", {}, "ammonium.pdb", 0, "on the atoms: the file's formal charges", 1, 1},
        ChargeCase{"SdfFormalChargeFirstMolecule", {"--set", "1"}, "two_ions.sdf", 0, "formal charges", 1, 1},
        ChargeCase{"SdfPartialChargeProperty", {"--set", "2"}, "two_ions.sdf", 0, "partial charges", 1, 11},
        ChargeCase{"Mol2PartialCharges", {}, "methylammonium.mol2", 0, "partial charges", 1, 8},
        ChargeCase{"ProteinWithoutCharges", {}, "kiqh_no_elements.pdb", 1, "the file gives no charges: give the ion's charge with --charge Z", 0, 0},
        ChargeCase{"ProteinChargeNeedsAPlace", {"-z", "2"}, "kiqh_no_elements.pdb", 1, "say where the charge +2 sits", 0, 0},
        ChargeCase{"ProteinAtTheCentroidWhenAsked", {"-z", "2", "--charge-at-centroid"}, "kiqh_no_elements.pdb", 0,
                   "at the centroid: asked for", 2, -1},
        ChargeCase{"ProteinChargeStateOnBasicSites", {"--charge-state", "2"}, "kiqh_no_elements.pdb", 0,
                   "2 protons on basic sites", 2, 2},
        ChargeCase{"ChargeStateBeyondTheSites", {"--charge-state", "4"}, "kiqh_no_elements.pdb", 1,
                   "--charge-state 4: the structure has only 3 basic sites", 0, 0},
        ChargeCase{"BareXyzWithGivenCharge", {"-z", "1", "--no-charges"}, "water_ion.xyz", 0, "at the centroid", 1, -1}),
    [](const testing::TestParamInfo<ChargeCase>& info) { return std::string(info.param.name); });

// Reads the plain summary instead of the JSON. A charge state of 3 fills all three basic sites of
// this structure, so each must be listed by residue, chain and atom name.
TEST(CliCharges, SummaryNamesTheSitesAndGuessedElements) {
  const Outcome r = run({kFixtures + "/kiqh_no_elements.pdb", "--charge-state", "3", "--charge-placement", "basic", "-n", "100",
                         "-r", "2", "--model", "elements"});
  ASSERT_EQ(r.code, 0) << r.err;
  // C23H40N8O6 (524.623 u: no mercury, no helium) and the 3 protons of the charge state.
  EXPECT_NE(r.out.find("mass 527.645 u (elements guessed from atom names + 3 protons of --charge-state (3.022 u))"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("charge: 3 protons on basic sites"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("LYS A1 N, LYS A1 NZ, HIS A4 NE2"), std::string::npos) << r.out;
  // A calibrated model puts the charge at the centroid by its own rule, and says so.
  const Outcome model = run({kFixtures + "/kiqh_no_elements.pdb", "-z", "2", "-n", "100", "-r", "2"});
  ASSERT_EQ(model.code, 0) << model.err;
  // The same file with -z 2 and no place is refused under the elements model, but accepted here
  // because the model decides. The expected text stops at "n2-" so that the rest of the model's
  // name may change.
  EXPECT_NE(model.out.find("charge: at the centroid: the rule of model n2-"), std::string::npos) << model.out;
}

// The exit codes separate two kinds of conflict. What the options alone show to be wrong is a
// usage error; what depends on the file, such as its format or the sets it holds, is a failure.
TEST(CliCharges, OptionConflictsAreUsageErrors) {
  const std::string pqr = kFixtures + "/glycine_fragment.pqr";
  qt::cli::test::expectRefusal(run({pqr, "--rescale-charges"}), qt::cli::kExitUsage, "--rescale-charges: needs --charge Z");
  qt::cli::test::expectRefusal(run({pqr, "--charge-state", "0"}), qt::cli::kExitUsage, "--charge-state: 0 must be a positive whole number");
  qt::cli::test::expectRefusal(run({pqr, "--charge-placement", "acidic", "--charge-state", "1"}), qt::cli::kExitUsage,
                               "--charge-placement: 'acidic' must be basic");
  qt::cli::test::expectRefusal(run({pqr, "--assembly", "1"}), qt::cli::kExitFailure, "--assembly: only an mmCIF file lists assemblies");
  qt::cli::test::expectRefusal(run({kFixtures + "/two_ions.sdf", "--set", "3"}), qt::cli::kExitFailure, "--set: 3 exceeds the 2");
  // Sets of this file go by their model numbers, 3 and 7, so the message lists those numbers
  // instead of calling 9 too large.
  qt::cli::test::expectRefusal(run({kFixtures + "/ammonium_models_3_7.pdb", "--set", "9"}), qt::cli::kExitFailure,
                               "--set: 9 is none of the 2 coordinate set(s) of " + kFixtures + "/ammonium_models_3_7.pdb (models 3, 7)");
}

}  // namespace

// ---- SMILES in, CCS out ------------------------------------------------------------------------
namespace {

// Recomputes the Boltzmann average from the energies and the single runs in the output, and
// compares it with the values the program reports. The temperature is given so that both the
// weights and the runs depend on it.
TEST(CliSmiles, EveryConformerItsBoltzmannAverageLowestAndCompact) {
  const qt::cli::test::Outcome r = qt::cli::test::run(
      {"--smiles", "NCCCCCO", "--adduct", "[M+H]+", "--conformers", "12", "-n", "200", "-r", "3", "--json", "-T", "350"});
  ASSERT_EQ(r.code, 0) << r.err;
  const qt::physical::Json j = qt::physical::Json::parse(r.out);
  const auto& s = j["smiles"];
  EXPECT_EQ(j["format"], "smiles");
  // The SMILES is C5H13NO, and the adduct adds one hydrogen and one positive charge.
  EXPECT_EQ(s["formula"], "C5H14NO+");
  EXPECT_EQ(s["energies_kcal_per_mol"].size(), 12u);
  const auto& boltzmann = s["boltzmann_conformers"];
  // The first entry is used as the reference below, so an empty list must end the test here.
  ASSERT_GE(boltzmann.size(), 1u);
  EXPECT_EQ(boltzmann[0], s["lowest_conformer"]);
  // Weights at the gas temperature from the force-field energies; the average from the runs.
  const auto& energies = s["energies_kcal_per_mol"];
  // Conformer numbers start at one and the energy array at zero, hence the subtraction.
  const double e0 = energies[boltzmann[0].get<int>() - 1].get<double>();
  double norm = 0.0, average = 0.0;
  for (std::size_t k = 0; k < boltzmann.size(); ++k) {
    // Energies are taken relative to the lowest, so its weight is exp(0) = 1 and the others are
    // smaller or equal. At 350 K the divisor is about 0.6955 kcal/mol, so a conformer 1 kcal/mol
    // higher weighs about 0.237.
    const double w = std::exp(-(energies[boltzmann[k].get<int>() - 1].get<double>() - e0) / (1.987204259e-3 * 350.0));
    norm += w;
    for (const auto& run : j["runs"]) {
      // Runs are matched by their set number and not by position, since the Boltzmann list is in
      // an order of its own.
      if (run["set"] == boltzmann[k]) average += w * run["results"]["ccs_A2"].get<double>();
    }
  }
  EXPECT_NEAR(s["ccs_boltzmann_A2"].get<double>(), average / norm, 1e-9);
  // The lowest conformer has weight 1 before division, so its share is simply the inverse of the
  // sum.
  EXPECT_NEAR(s["boltzmann_weights"][0].get<double>(), 1.0 / norm, 1e-12);
  for (const auto& run : j["runs"]) {
    if (run["set"] == s["compact_conformer"]) {
      EXPECT_EQ(run["results"]["ccs_A2"], s["ccs_compact_A2"]);
    }
    EXPECT_EQ(run["ion"]["charge"], 1.0);
  }
  // No adduct is given here, yet the refusal names [M+H]+: the default adduct fixes the charge at
  // 1, which -z 2 contradicts.
  qt::cli::test::expectRefusal(qt::cli::test::run({"--smiles", "CCO", "-z", "2"}), qt::cli::kExitUsage, "--charge: 2 contradicts --adduct [M+H]+");
  qt::cli::test::expectRefusal(qt::cli::test::run({kFixtures + "/water_ion.xyz", "--smiles", "CCO"}), qt::cli::kExitUsage,
                               "--smiles: contradicts ION_FILE");
}

}  // namespace
