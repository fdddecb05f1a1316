// Models through the program: the default per gas, explicit options over the model, a
// user's model file down to the kernel's atom table, charge placement, and every refusal
// of a model or of contradicting options. Each calculation is tiny (-n 200 -r 2).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "physical/model.h"
#include "physical/physics.h"
#include "physical/results.h"
#include "tests/cli/app_helpers.h"

namespace {

using qt::physical::Json;
using qt::cli::test::expectRefusal;
using qt::cli::test::run;
using qt::cli::test::writeTemp;

// The build has to define this macro as the path of the fixture directory, without a trailing
// slash.
const std::string kFixtures = QUINTAREL_CLI_FIXTURES;
const std::string kWater = kFixtures + "/water_ion.xyz";     // O H H H with partial charges
const std::string kGlycine = kFixtures + "/glycine_fragment.pqr";  // radii 1.82 1.90 ... in the file

// Runs the program with a small workload and parses its output. A failed run is recorded as a test
// failure and gives a null value, so a caller can stop on is_object() before it indexes keys.
Json runJson(std::vector<std::string> args) {
  args.insert(args.end(), {"-n", "200", "-r", "2", "--json"});
  const qt::cli::test::Outcome r = run(args);
  EXPECT_EQ(r.code, 0) << r.err;
  return r.code == 0 ? Json::parse(r.out) : Json();
}

// Returns a reference into the document, so the caller must keep that document alive while using
// it. Only the first run is read.
const Json& inputs(const Json& j) { return j["runs"][0]["kernel_inputs"]; }
// Index 3 is the radius, after x, y and z. The result is a copy, so passing a temporary document
// is fine.
double radius(const Json& j, int atom) { return inputs(j)["DATA_atoms"][atom][3].get<double>(); }

// A valid model file; the cases change one key at a time.
Json userModel() {
  // O has its own radius of 1.9 and H has none, so H gets 1.20 + 0.25 = 1.45. The water fixture
  // thus exercises both radius rules with one file.
  return Json::parse(R"({
    "name": "test-1", "version": "1", "gas": "N2", "calibrated": true, "description": "a test model",
    "radii_A": {"O": 1.9}, "other_elements": {"radius_offset_A": 0.25, "rule": "Bondi + 0.25"},
    "probe_radius_A": 0.7, "diffuse_fraction": 0.6, "reflection": "mirror", "reemission": "fixed",
    "charge_placement": "centroid", "accuracy": {"deltatenhance": 200, "launch_energy_kT": 0.002},
    "provenance": {"fit": {"ions": ["a", "b"], "rms_percent": 1.5}}, "cross_validation": [1, 2]})");
}

// Expected numbers are read from the embedded model instead of being written here, so refitted
// values do not break the test, but a new default name or version does. The lower-case "he" also
// checks that the gas name is matched regardless of case.
TEST(CliModels, DefaultModelPerGas) {
  const struct {
    const char* gas;
    const char* model;
    bool calibrated;
    const char* summary;
  } cases[] = {{"N2", "n2-2027.1", true, "model:  n2-2027.1 (calibrated for N2, version 2027.1"},
               {"he", "he-2027.1", true, "model:  he-2027.1 (calibrated for He, version 2027.1"},
               {"Ar", "elements", false, "model:  elements (uncalibrated for Ar, version 1: Bondi radii"},
               {"CO2", "elements", false, "model:  elements (uncalibrated for CO2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gas);
    const Json j = runJson({kWater, "--gas", c.gas});
    // A failed ASSERT leaves the whole test, not just this pass of the loop, so the remaining
    // gases are then not run.
    ASSERT_TRUE(j.is_object());
    const qt::physical::Model* model = qt::physical::findEmbeddedModel(c.model);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(j["model"]["name"], c.model);
    EXPECT_EQ(j["model"]["calibrated"], c.calibrated);
    EXPECT_EQ(j["model"]["source"], "embedded");
    // The model's contact and accuracy values reach the kernel.
    EXPECT_EQ(inputs(j)["a"].get<double>(), model->diffuseFraction);
    EXPECT_EQ(inputs(j)["deltatenhance"].get<double>(), model->deltatenhance);
    EXPECT_EQ(inputs(j)["diffusive"].get<double>(), model->reflection == "cosine" ? 1.0 : 0.0);
    EXPECT_EQ(j["settings"]["launch_energy_kT"].get<double>(), model->launchEnergy);
    // The probe radius is optional; a model without one, such as elements, has nothing to compare
    // here.
    if (model->probeRadius) {
      EXPECT_EQ(inputs(j)["r_probe"].get<double>(), *model->probeRadius);
    }
    const auto oxygen = model->radii.find("O");
    // An element listed by the model uses that radius as it stands; otherwise it is Bondi's 1.52
    // for O plus the offset. For elements the offset is 0, which leaves 1.52.
    EXPECT_EQ(radius(j, 0), oxygen != model->radii.end() ? oxygen->second : 1.52 + model->radiusOffset);
    // A second run without --json, because the summary line is checked in the text output. The
    // expected summaries stop partway through the line, hence a search and not an equality.
    const qt::cli::test::Outcome text = run({kWater, "--gas", c.gas, "-n", "200", "-r", "2"});
    EXPECT_NE(text.out.find(c.summary), std::string::npos) << text.out;
  }
}

// Each override differs from the value in userModel(), for example 0.5 against 0.7 for the probe
// and 50 against 200 for deltatenhance, so a value that leaked through from the model would be
// noticed. --model comes last on the command line, which shows that precedence does not depend on
// argument order.
TEST(CliModels, ExplicitOptionsWinOverTheModel) {
  // Names H only: the file must be merged with the model's radii element by element, leaving O at
  // 1.9.
  const std::string radii = writeTemp("radii.txt", "H 1.0\n");
  const Json j = runJson({kWater, "--probe-radius", "0.5", "-a", "0.3", "--reflection", "cosine", "--reemission", "incident",
                          "--deltatenhance", "50", "--launch-energy", "0.004", "--radii", radii, "--partial-charges",
                          "--model", writeTemp("m.json", userModel().dump())});
  ASSERT_TRUE(j.is_object());
  const Json& in = inputs(j);
  EXPECT_EQ(in["r_probe"].get<double>(), 0.5);
  EXPECT_EQ(in["a"].get<double>(), 0.3);
  EXPECT_EQ(in["diffusive"].get<double>(), 1.0);
  EXPECT_EQ(in["v_c2"].get<double>(), 0.0);  // incident: the speed is kept
  EXPECT_EQ(in["deltatenhance"].get<double>(), 50.0);
  EXPECT_EQ(j["settings"]["launch_energy_kT"].get<double>(), 0.004);
  EXPECT_EQ(radius(j, 0), 1.9);  // O: the model's
  EXPECT_EQ(radius(j, 1), 1.0);  // H: the radius file's
  EXPECT_EQ(in["DATA_atoms"][0].size(), 5u);  // --partial-charges over the model's centroid
}

TEST(CliModels, UserModelFileReachesTheAtomTable) {
  const std::string path = writeTemp("user.json", userModel().dump());
  const Json j = runJson({kWater, "--model", path});
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(radius(j, 0), 1.9);          // O from radii_A
  // The sum is written out because EXPECT_EQ compares doubles exactly; a rounded literal might
  // differ in the last bit.
  EXPECT_EQ(radius(j, 1), 1.20 + 0.25);  // H: Bondi + the offset
  const Json& in = inputs(j);
  EXPECT_EQ(in["r_probe"].get<double>(), 0.7);
  EXPECT_EQ(in["a"].get<double>(), 0.6);
  EXPECT_EQ(in["diffusive"].get<double>(), 0.0);
  // Together with v_c2 this tells the reemission modes apart: random_C is 0 for both fixed and
  // incident, but only incident also has v_c2 at 0.
  EXPECT_EQ(in["random_C"].get<double>(), 0.0);
  EXPECT_GT(in["v_c2"].get<double>(), 0.0);  // fixed: the mean effusion speed
  EXPECT_EQ(in["deltatenhance"].get<double>(), 200.0);
  EXPECT_EQ(j["model"]["source"], path);
  // Provenance has to come through unaltered, nested values included.
  EXPECT_EQ(j["model"]["provenance"], userModel()["provenance"]);
  // A calibrated model's radii replace a pqr's own, unless --file-radii; an uncalibrated one
  // keeps the file's (today's rule).
  EXPECT_EQ(radius(runJson({kGlycine, "--model", path}), 0), 1.55 + 0.25);
  // 1.824 is the fixture's own radius for this atom, shortened to 1.82 in the comment at the top.
  EXPECT_EQ(radius(runJson({kGlycine, "--model", path, "--file-radii"}), 0), 1.824);
  Json uncalibrated = userModel();
  // Only this flag changes, so the move from 1.80 back to 1.824 can have no other cause.
  uncalibrated["calibrated"] = false;
  EXPECT_EQ(radius(runJson({kGlycine, "--model", writeTemp("u.json", uncalibrated.dump())}), 0), 1.824);
  EXPECT_EQ(radius(runJson({kGlycine, "--model", "elements"}), 0), 1.824);
}

// Five columns mean a charge on each atom, four mean the whole charge at the centroid. The cases
// pair both placements with the option that reverses them.
TEST(CliModels, ChargePlacement) {
  const std::string centroid = writeTemp("centroid.json", userModel().dump());
  const struct {
    std::vector<std::string> args;
    std::size_t columns;
  } cases[] = {{{kWater, "--model", centroid}, 4u},
               {{kWater, "--model", centroid, "--partial-charges"}, 5u},
               {{kWater, "--model", "elements"}, 5u},
               {{kWater, "--model", "elements", "--no-charges"}, 4u}};
  for (const auto& c : cases) {
    const Json j = runJson(c.args);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(inputs(j)["DATA_atoms"][0].size(), c.columns) << testing::PrintToString(c.args);
    // Placement must not alter the total: z stays 1.0 even when the charge column is gone.
    EXPECT_EQ(inputs(j)["z"].get<double>(), 1.0);  // the partial charges' sum either way
  }
  // The default models place the charge as their files say.
  for (const char* gas : {"N2", "He"}) {
    const Json j = runJson({kWater, "--gas", gas});
    ASSERT_TRUE(j.is_object());
    // Taken from the model itself, so the test still holds if a default model changes its
    // placement.
    const bool atCentroid = qt::physical::defaultModel(gas).centroidCharge;
    EXPECT_EQ(j["model"]["charge_placement"], atCentroid ? "centroid" : "file");
    EXPECT_EQ(inputs(j)["DATA_atoms"][0].size(), atCentroid ? 4u : 5u) << gas;
  }
}

TEST(CliModels, ListModelsShowsEveryEmbeddedModel) {
  const qt::cli::test::Outcome r = run({"--list-models"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Without a minimum count, an empty list would let the loop below pass without checking
  // anything.
  ASSERT_GE(qt::physical::embeddedModels().size(), 3u);  // every file of models/ parses
  for (const qt::physical::Model& m : qt::physical::embeddedModels()) {
    EXPECT_NE(r.out.find(m.name), std::string::npos) << m.name;
    EXPECT_NE(r.out.find(m.description), std::string::npos) << m.name;
  }
  // CO2 has no model of its own, so the lookup has to fall back to elements.
  EXPECT_EQ(qt::physical::defaultModel("CO2").name, "elements");
  const qt::cli::test::Outcome help = run({"--help"});
  for (const char* option : {"--model", "--list-models", "--file-radii", "--partial-charges"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
}

// 'elements' is the program's behaviour before models: its file must keep the built-in values.
TEST(CliModels, ElementsModelIsTheBuiltInDefaults) {
  const qt::physical::Model* m = qt::physical::findEmbeddedModel("elements");
  ASSERT_NE(m, nullptr);
  // A default-constructed settings object is the reference, so changing a built-in default or the
  // model file alone makes this test fail. Change both together.
  const qt::physical::PhysicalSettings defaults;
  EXPECT_FALSE(m->calibrated);
  // With no gas set, the model can serve any gas; that is why it can be the fallback for Ar and
  // CO2.
  EXPECT_FALSE(m->gas);
  EXPECT_TRUE(m->radii.empty());
  EXPECT_EQ(m->radiusOffset, 0.0);
  EXPECT_FALSE(m->probeRadius);
  EXPECT_EQ(m->diffuseFraction, defaults.diffuseFraction);
  EXPECT_EQ(m->reflection, "cosine");
  EXPECT_EQ(m->reemission, defaults.reemission);
  EXPECT_FALSE(m->centroidCharge);
  EXPECT_EQ(m->deltatenhance, defaults.deltatenhance);
  EXPECT_EQ(m->launchEnergy, defaults.launchEnergy);
}

// Version parts are compared as numbers: as text, "2027.10" would sort before "2027.9" and the
// wrong model would become the default. A missing part counts as older, and equal versions are not
// older than each other, so the order is strict.
TEST(CliModels, NewestVersionIsTheDefault) {
  EXPECT_TRUE(qt::physical::olderVersion("2027.9", "2027.10"));
  EXPECT_FALSE(qt::physical::olderVersion("2027.10", "2027.9"));
  EXPECT_TRUE(qt::physical::olderVersion("2027", "2027.1"));
  EXPECT_FALSE(qt::physical::olderVersion("2027.1", "2027.1"));
  EXPECT_TRUE(qt::physical::olderVersion("2026.5", "2027.1"));
}

struct ModelCase {
  const char* name;
  std::string text;  // the model file; empty: none is written
  std::vector<std::string> args;
  // Expected exit code, which separates a model file that cannot be used from a wrong command
  // line.
  int code;
  const char* message;  // "FILE" stands for the model file's path
};
// Makes GoogleTest show the case name in failure messages in place of the object's raw bytes.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

// The valid model with one key changed (a null value removes the key).
std::string with(const std::string& key, const Json& value, const std::string& inner = "") {
  Json m = userModel();
  // A reference, so the edit lands in m itself. With inner set to "accuracy", the key is changed
  // one level down; inner must name an object that userModel() already has.
  Json& target = inner.empty() ? m : m[inner];
  if (value.is_null()) {
    target.erase(key);
  } else {
    target[key] = value;
  }
  return m.dump();
}

// Each case brings either a model file's text or its own arguments, or both; the test body builds
// the command line from them.
class ModelRefusal : public testing::TestWithParam<ModelCase> {};

TEST_P(ModelRefusal, NamesTheFileAndKey) {
  const ModelCase& c = GetParam();
  // The structure file is a good one, so a refusal can only come from the model or the options.
  std::vector<std::string> args{kWater};
  std::string path;
  if (!c.text.empty()) {
    path = writeTemp("model.json", c.text);
    // Added only when a file was written. Cases with empty text that need a model pass --model in
    // their own arguments.
    args.insert(args.end(), {"--model", path});
  }
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::string message = c.message;
  // The path is known only after writeTemp, so the table uses a placeholder of four characters.
  // Only the first one is replaced, and messages without it, such as usage errors, stay as they
  // are.
  if (const auto at = message.find("FILE"); at != std::string::npos) message.replace(at, 4, path);
  expectRefusal(run(args), c.code, "quintarel: " + message);
}

// kFile covers a model file that cannot be opened, parsed or accepted. kUsage covers an unknown
// name, a gas that does not fit the model and contradicting options, even where the file itself is
// valid, as in OtherGasInAFile.
const int kFile = qt::cli::kExitFailure, kUsage = qt::cli::kExitUsage;

// 1e999 does not fit a double and is refused while parsing, before the keys missing from that
// object matter. The parse cases end at "not valid JSON: ", leaving the parser's own wording out
// of the expected text. The radii cases replace the whole radii_A object, not just one entry. Case
// names become part of the test names, so they must be unique and use only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    CliModels, ModelRefusal,
    testing::Values(
        ModelCase{"NotJson", "{\"name\": ", {}, kFile, "FILE: not valid JSON: "},
        ModelCase{"NumberOutOfRange", R"({"name": "x", "diffuse_fraction": 1e999})", {}, kFile, "FILE: not valid JSON: "},
        ModelCase{"NotAnObject", "[1, 2]", {}, kFile, "FILE: a model must be a JSON object"},
        ModelCase{"MissingKey", with("reemission", nullptr), {}, kFile, "FILE: missing required key 'reemission'"},
        ModelCase{"MissingNestedKey", with("deltatenhance", nullptr, "accuracy"), {}, kFile,
                  "FILE: missing required key 'accuracy.deltatenhance'"},
        ModelCase{"UnknownElement", with("radii_A", {{"Xx", 1.5}}), {}, kFile, "FILE: radii_A: unknown element symbol 'Xx'"},
        ModelCase{"NegativeRadius", with("radii_A", {{"C", -1.0}}), {}, kFile, "FILE: radii_A.C: -1.0 is not a positive finite number"},
        ModelCase{"TextRadius", with("radii_A", {{"C", "big"}}), {}, kFile, "FILE: radii_A.C: must be a number, found string"},
        ModelCase{"DiffuseFraction", with("diffuse_fraction", 1.5), {}, kFile, "FILE: diffuse_fraction: 1.5 must lie in [0, 1]"},
        ModelCase{"Reflection", with("reflection", "sideways"), {}, kFile,
                  "FILE: reflection: 'sideways' must be one of cosine, mirror"},
        ModelCase{"Reemission", with("reemission", "hot"), {}, kFile,
                  "FILE: reemission: 'hot' must be one of thermal, fixed, incident"},
        ModelCase{"ChargePlacement", with("charge_placement", "nucleus"), {}, kFile,
                  "FILE: charge_placement: 'nucleus' must be one of centroid, file"},
        ModelCase{"UnknownGas", with("gas", "Xe"), {}, kFile, "FILE: gas: unknown gas 'Xe'"},
        ModelCase{"TwoLineDescription", with("description", "a\nb"), {}, kFile, "FILE: description: must be one line"},
        ModelCase{"MissingFile", "", {"--model", "/nonexistent/m.json"}, kFile, "/nonexistent/m.json: cannot open the model file"},
        ModelCase{"UnknownName", "", {"--model", "n2-1999"}, kUsage, "--model: unknown model 'n2-1999' (see --list-models)"},
        ModelCase{"OtherGas", "", {"--model", "n2-2027.1", "--gas", "He"}, kUsage,
                  "--model: n2-2027.1 is a model for N2, not for He"},
        ModelCase{"OtherGasInAFile", with("name", "mine"), {"--gas", "Ar"}, kUsage, "--model: mine is a model for N2, not for Ar"},
        ModelCase{"PartialAndNoCharges", "", {"--partial-charges", "--no-charges"}, kUsage,
                  "--partial-charges: contradicts --no-charges"},
        ModelCase{"FileAndElementRadii", "", {"--file-radii", "--element-radii"}, kUsage,
                  "--file-radii: contradicts --element-radii"}),
    [](const testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

}  // namespace
