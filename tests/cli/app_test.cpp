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

const std::string kFixtures = QUINTAREL_CLI_FIXTURES;

using qt::cli::test::expectRefusal;
using qt::cli::test::Outcome;
using qt::cli::test::run;
using qt::cli::test::writeTemp;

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
  const Outcome raw = run({"raw", "--help"});
  EXPECT_EQ(raw.code, 0);
  EXPECT_NE(raw.out.find("CASE"), std::string::npos);
}

TEST(CliOptions, UnknownOptionIsAUsageError) {
  expectRefusal(run({kFixtures + "/hard_sphere.table", "--bogus"}), qt::cli::kExitUsage, "--bogus");
  expectRefusal(run({}), qt::cli::kExitUsage, "ION_FILE");
}

struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};
// Test names and failure messages show the case by its name.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class OptionRefusal : public testing::TestWithParam<OptionCase> {};

TEST_P(OptionRefusal, NamesTheOption) {
  std::vector<std::string> args{kFixtures + "/hard_sphere.table"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  expectRefusal(run(args), qt::cli::kExitUsage, std::string("quintarel: ") + GetParam().message);
}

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

TEST(CliInputs, FileFaultsNameFileAndLine) {
  expectRefusal(run({"/nonexistent/ion.xyz"}), qt::cli::kExitFailure, "quintarel: /nonexistent/ion.xyz: cannot open the file");
  const std::string bad = writeTemp("bad.table", "# ion\n0 0 0 1.5\n0 0 x 1.5\n");
  expectRefusal(run({bad}), qt::cli::kExitFailure, bad + ":3: z coordinate 'x' is not a number");
  const std::string ext = writeTemp("ion.mol2", "0 0 0 1\n");
  expectRefusal(run({ext}), qt::cli::kExitFailure, "cannot tell the format from the extension 'mol2'");
  expectRefusal(run({kFixtures + "/two_conformers.mfj", "--set", "3"}), qt::cli::kExitFailure,
                "--set: 3 exceeds the 2 coordinate set(s)");
  // A plain table has no elements to take radii from.
  expectRefusal(run({kFixtures + "/three_atoms.table", "--element-radii"}), qt::cli::kExitFailure,
                "a plain table has no element symbols");
  const std::string iron = writeTemp("iron.xyz", "1\n\nFe 0 0 0\n");
  expectRefusal(run({iron}), qt::cli::kExitFailure, iron + ":3: no default radius for element Fe: give one in a radius table");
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
  for (int i = 0; i < qt::physical::kInputCount; ++i) j[qt::physical::kInputNames[static_cast<std::size_t>(i)]] = 1.0;
  j["DATA_atoms"] = {{0.0, 0.0, 0.0, 3.0}};
  return j;
}

Outcome runRaw(const qt::physical::Json& c, const std::string& name = "case.json") {
  return run({"raw", writeTemp(name, c.dump())});
}

TEST(CliRaw, CountChecksNameTheInput) {
  qt::physical::Json missing = validCase();
  missing.erase("seedn");
  expectRefusal(runRaw(missing), qt::cli::kExitFailure, "case.json: input 'seedn' is missing");
  qt::physical::Json extra = validCase();
  extra["speed"] = 1.0;
  expectRefusal(runRaw(extra), qt::cli::kExitFailure, "case.json: unknown input 'speed'");
  expectRefusal(runRaw(qt::physical::Json::array()), qt::cli::kExitFailure, "the case must be a JSON object");
}

struct RawCase {
  const char* name;
  const char* input;
  qt::physical::Json value;
  const char* message;
};
// Test names and failure messages show the case by its name.
void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class RawRefusal : public testing::TestWithParam<RawCase> {};

TEST_P(RawRefusal, NamesTheInput) {
  qt::physical::Json c = validCase();
  c[GetParam().input] = GetParam().value;
  expectRefusal(runRaw(c), qt::cli::kExitFailure, std::string("case.json: input '") + GetParam().input + "': " + GetParam().message);
}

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

TEST(CliRaw, NumberBeyondDoubleRangeNamesTheInput) {
  std::string text = validCase().dump();
  const std::string key = "\"a\":1.0";
  ASSERT_NE(text.find(key), std::string::npos);
  text.replace(text.find(key), key.size(), "\"a\":1e400");
  expectRefusal(run({"raw", writeTemp("overflow.json", text)}), qt::cli::kExitFailure,
                "overflow.json: input 'a': a number beyond the range of a double");
}

TEST(CliRaw, FirstFailureInArgumentOrderIsReported) {
  qt::physical::Json c = validCase();
  c["RezuvoVE"] = "x";
  c["deltatenhance"] = {1};
  expectRefusal(runRaw(c), qt::cli::kExitFailure, "input 'deltatenhance'");
}

TEST(CliRaw, TableBounds) {
  qt::physical::Json c = validCase();
  qt::physical::Json rows = qt::physical::Json::array();
  for (int i = 0; i < qt::physical::kMaxTableRows + 1; ++i) rows.push_back({0, 0, 0, 1, 0, 0, 0});
  c["DATA_atoms"] = rows;
  expectRefusal(runRaw(c), qt::cli::kExitFailure, "input 'DATA_atoms': 150001 rows: at most 150000");
  // 150000 rows of 7 columns pass the checks; the mismatched Number_atoms is then the
  // kernel's refusal, before any trajectory runs.
  rows.erase(rows.end() - 1);
  c["DATA_atoms"] = rows;
  expectRefusal(runRaw(c), qt::cli::kExitFailure,
                "the kernel stopped: Number_atoms must equal the number of rows of DATA_atoms (Quintarel:invalidInput)");
  // An empty table passes the checks too (0 x 0); the kernel refuses it.
  c["DATA_atoms"] = qt::physical::Json::array();
  c["Number_atoms"] = 0.0;
  expectRefusal(runRaw(c), qt::cli::kExitFailure, "DATA_atoms must hold at least one atom");
}

// Counts whose result arrays could not be held in 32-bit counts: refused, no crash.
TEST(CliRaw, RotationCountsBeyondTheResultArrayAreRefused) {
  for (double rotations : {1.5e9, 2147483647.0}) {
    qt::physical::Json c = validCase();
    c["n_rotations"] = rotations;
    c["N_total"] = 60.0;
    expectRefusal(runRaw(c), qt::cli::kExitFailure,
                  "the kernel stopped: n_rotations must be a number from 0 to 715827882 (Quintarel:invalidInput)");
  }
}

TEST(CliRaw, InvalidJsonAndMissingFile) {
  expectRefusal(run({"raw", writeTemp("broken.json", "{\"boxdomain\": 1,\n  \"a\": }")}), qt::cli::kExitFailure,
                "broken.json: invalid JSON: ");
  expectRefusal(run({"raw", "/nonexistent/case.json"}), qt::cli::kExitFailure, "/nonexistent/case.json: cannot open the file");
  expectRefusal(run({"raw"}), qt::cli::kExitUsage, "CASE");
}

}  // namespace
