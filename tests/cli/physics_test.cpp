// Physical limits the whole calculation reproduces, driven through the program: the hard
// sphere's cross section, its independence of temperature and pressure, the mobility's
// 1/density scaling, the closed form of out9 * out10, and raw mode's exact results.
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "physical/kernel_call.h"
#include "physical/physics.h"
#include "physical/results.h"
#include "tests/cli/app_helpers.h"

namespace {

using qt::physical::Json;

const std::string kFixtures = QUINTAREL_CLI_FIXTURES;
const std::string kSphere = kFixtures + "/hard_sphere.table";  // one atom, radius 3
constexpr double kPi = 3.141592653589793;

Json runJson(std::vector<std::string> args) {
  args.insert(args.begin(), "quintarel");
  args.push_back("--json");
  std::ostringstream out, err;
  const int code = qt::cli::runApp(args, out, err, false);
  EXPECT_EQ(code, 0) << err.str();
  return code == 0 ? Json::parse(out.str()) : Json();
}

const Json& results(const Json& j) { return j["runs"][0]["results"]; }

// A bare hard sphere: no polarization, contact radius = atom radius, and the contact
// settings a case does not give are the 'elements' model's (thermal re-emission).
std::vector<std::string> sphere(std::vector<std::string> extra) {
  std::vector<std::string> args{kSphere, "--model", "elements", "--no-polarization", "--probe-radius", "0", "--ion-mass", "100",
                                "-n", "20000", "-r", "10"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

void expectWithinThreeErrors(const Json& r, double expected) {
  const double ccs = r["ccs_A2"].get<double>(), se = r["ccs_std_error_A2"].get<double>();
  EXPECT_LT(se / ccs, 0.01) << "the check needs a standard error below 1%";
  EXPECT_LT(std::fabs(ccs - expected), 3.0 * se) << "CCS " << ccs << " +/- " << se << ", expected " << expected;
}

struct SphereCase {
  const char* name;
  std::vector<std::string> model;
  double factor;  // of pi R^2
};
// Test names and failure messages show the case by its name.
void PrintTo(const SphereCase& c, std::ostream* os) { *os << c.name; }

class HardSphere : public testing::TestWithParam<SphereCase> {};

TEST_P(HardSphere, CrossSectionIsItsLimit) {
  const Json j = runJson(sphere(GetParam().model));
  expectWithinThreeErrors(results(j), GetParam().factor * kPi * 9.0);
}

INSTANTIATE_TEST_SUITE_P(
    CliLimits, HardSphere,
    testing::Values(SphereCase{"Specular", {"-a", "0"}, 1.0},
                    SphereCase{"MirrorDirectionThermalSpeed", {"-a", "1", "--reflection", "mirror"}, 1.0},
                    SphereCase{"Epstein", {"-a", "1", "--reflection", "cosine", "--reemission", "thermal"}, 1.0 + kPi / 8.0}),
    [](const testing::TestParamInfo<SphereCase>& info) { return std::string(info.param.name); });

TEST(CliLimits, RotationsAreIndependentSamples) {
  // A sphere looks the same from every side: only independent trajectory seeds per rotation
  // make the rotations differ, and the standard error non-zero.
  const Json r = results(runJson(sphere({"-a", "0", "-n", "2000", "-r", "4"})));
  const Json& perRotation = r["ccs_per_rotation_A2"];
  ASSERT_EQ(perRotation.size(), 4u);
  EXPECT_NE(perRotation[0], perRotation[1]);
  EXPECT_GT(r["ccs_std_error_A2"].get<double>(), 0.0);
}

struct StoppedCase {
  const char* name;
  std::vector<std::string> sampling;  // beyond the sphere's settings
  double target;                      // relative
  int seeds;
  int trajectories;                   // per rotation, as the run reports it
};
void PrintTo(const StoppedCase& c, std::ostream* os) { *os << c.name; }

class StoppedOnTheSphere : public testing::TestWithParam<StoppedCase> {};

TEST_P(StoppedOnTheSphere, MeansAverageToTheLimit) {
  // Stopping on the sample's own error would favour low means where the rotations' values are
  // noisy and skewed (few trajectories per rotation). Over the seeds the stopped means must
  // average to pi R^2 within their combined error, each run must stop at a decision point with
  // its error within the target, and (given seeds enough to tell) the spread of the means must
  // match their errors.
  const StoppedCase& c = GetParam();
  double sum = 0.0, squares = 0.0, variance = 0.0;
  for (int seed = 1; seed <= c.seeds; ++seed) {
    std::vector<std::string> args{kSphere, "--model", "elements", "--no-polarization", "--probe-radius", "0", "--ion-mass", "100",
                                  "-a", "0", "--seed", std::to_string(seed), "-j", "1"};
    args.insert(args.end(), c.sampling.begin(), c.sampling.end());
    const Json r = results(runJson(args));
    const double ccs = r["ccs_A2"].get<double>(), se = r["ccs_std_error_A2"].get<double>();
    const int rotations = r["rotations"].get<int>();
    EXPECT_TRUE(r["target_error"]["reached"].get<bool>());
    EXPECT_LE(se, c.target * ccs);
    EXPECT_TRUE(rotations >= 32 && (rotations - 32) % 16 == 0) << rotations;
    EXPECT_EQ(r["trajectories_per_rotation"].get<double>(), c.trajectories);
    sum += ccs;
    squares += ccs * ccs;
    variance += se * se;
  }
  const double mean = sum / c.seeds, combined = std::sqrt(variance) / c.seeds;
  EXPECT_LT(std::fabs(mean - kPi * 9.0), 3.0 * combined) << "mean " << mean << " +/- " << combined;
  if (c.seeds >= 20) {
    const double spread = std::sqrt((squares - sum * mean) / (c.seeds - 1));
    const double typicalError = std::sqrt(variance / c.seeds);
    EXPECT_GT(spread / typicalError, 0.6);
    EXPECT_LT(spread / typicalError, 1.5);
  }
}

// Only 50 trajectories a rotation (strongly skewed values) at 2 %, and the program's own
// sampling (500 a rotation, the 0.5 % target): means to 0.3 % and 0.17 % of pi R^2.
INSTANTIATE_TEST_SUITE_P(CliLimits, StoppedOnTheSphere,
                         testing::Values(StoppedCase{"FewTrajectories", {"-n", "50", "--target-error", "2%"}, 0.02, 40, 50},
                                         StoppedCase{"Defaults", {}, 0.005, 8, 500}),
                         [](const testing::TestParamInfo<StoppedCase>& info) { return std::string(info.param.name); });

TEST(CliLimits, HardSphereDoesNotDependOnTemperature) {
  const Json cold = results(runJson(sphere({"-a", "0", "-T", "150"})));
  const Json hot = results(runJson(sphere({"-a", "0", "-T", "600"})));
  const double difference = cold["ccs_A2"].get<double>() - hot["ccs_A2"].get<double>();
  const double se = std::hypot(cold["ccs_std_error_A2"].get<double>(), hot["ccs_std_error_A2"].get<double>());
  EXPECT_LT(std::fabs(difference), 3.0 * se);
}

TEST(CliLimits, PressureChangesMobilityAsOneOverDensityAndNotTheCrossSection) {
  // A polarizable ion with partial charges: the trajectories do not see the density, so the
  // same seed gives the same cross section up to rounding.
  const std::vector<std::string> base{kFixtures + "/water_ion.xyz", "-n", "3000", "-r", "3"};
  auto atPressure = [&](const char* p) {
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--pressure", p});
    return runJson(args);
  };
  const Json full = atPressure("101325"), half = atPressure("50662.5"), atm = atPressure("1atm"), torr = atPressure("760Torr");
  const Json& r1 = results(full);
  const Json& r2 = results(half);
  EXPECT_NEAR(r2["ccs_A2"].get<double>() / r1["ccs_A2"].get<double>(), 1.0, 1e-12);
  EXPECT_NEAR(r2["mobility_cm2_per_Vs"].get<double>() / r1["mobility_cm2_per_Vs"].get<double>(), 2.0, 1e-12);
  EXPECT_NEAR(r2["reduced_mobility_cm2_per_Vs"].get<double>() / r1["reduced_mobility_cm2_per_Vs"].get<double>(), 1.0, 1e-12);
  EXPECT_EQ(atm["settings"]["pressure_Pa"].get<double>(), 101325.0);
  EXPECT_NEAR(torr["settings"]["pressure_Pa"].get<double>(), 101325.0, 1e-9);
  EXPECT_EQ(results(atm)["ccs_A2"], r1["ccs_A2"]);
}

// A result that cannot be trusted is said so on standard error, a meaningless one is no result.
struct TrustRun {
  const char* name;
  std::vector<std::string> args;  // after the file
  const char* file;               // contents of a temporary .xyz file; nullptr: the water ion
  int code;
  const char* phrase;  // nullptr: standard error stays empty
};
void PrintTo(const TrustRun& c, std::ostream* os) { *os << c.name; }

class CliTrust : public testing::TestWithParam<TrustRun> {};

TEST_P(CliTrust, SaysWhatToChange) {
  const TrustRun& c = GetParam();
  std::vector<std::string> args{c.file != nullptr ? qt::cli::test::writeTemp("ion.xyz", c.file) : kFixtures + "/water_ion.xyz"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const qt::cli::test::Outcome r = qt::cli::test::run(args);
  EXPECT_EQ(r.code, c.code) << r.err;
  if (c.phrase == nullptr) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_NE(r.err.find(c.phrase), std::string::npos) << r.err;
  }
  if (c.code != 0) {
    EXPECT_EQ(r.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    CliLimits, CliTrust,
    testing::Values(TrustRun{"Sound", {"-n", "3000", "-r", "3"}, nullptr, 0, nullptr},
                    TrustRun{"FractionalCharge", {"-n", "3000", "-r", "3", "--charge", "0.7"}, nullptr, 0,
                             "the total charge 0.7 e (given) is not a whole number of elementary charges"},
                    TrustRun{"FewContacts", {"-n", "300", "-r", "2"}, nullptr, 0, "too few contacts"},
                    // One atom 10,000 A from the others: the launch region is nearly empty.
                    TrustRun{"FarAtom", {"-n", "500", "-r", "2"}, "3\n\nC 0 0 0\nC 1.5 0 0\nC 10000 0 0\n", 1,
                             "sparse launch region"}),
    [](const testing::TestParamInfo<TrustRun>& info) { return std::string(info.param.name); });

// The 27 inputs of a small polarizable ion with partial charges.
qt::physical::KernelInputs waterIonInputs(double rotations, bool axes) {
  qt::physical::PhysicalSettings s;
  s.trajectories = 2000;
  s.rotations = rotations;
  s.axes = axes;
  qt::physical::AtomTable t;
  t.rows = 4;
  t.cols = 5;
  t.data = {0.0,   0.0,   0.814064, -0.814064,  // x
            0.0,   0.94,  -0.47,    -0.47,      // y
            0.115, -0.268, -0.268,  -0.268,     // z
            1.52,  1.20,  1.20,     1.20,       // radius
            -0.4,  0.4666667, 0.4666667, 0.4666666};
  return qt::physical::physicalInputs(s, t, 1.0, 19.023 * qt::physical::kAtomicMassUnit);
}

TEST(CliResults, Out9TimesOut10IsItsClosedForm) {
  for (const auto& [rotations, axes] : {std::pair{1.0, false}, std::pair{3.0, false}, std::pair{3.0, true}}) {
    const qt::physical::KernelInputs in = waterIonInputs(rotations, axes);
    const qt::physical::KernelCall call = qt::physical::callKernel(in);
    ASSERT_TRUE(call.errorId.empty()) << call.errorMessage;
    using namespace qt::physical;
    const double w = std::sqrt(in[m_gas] / in[m_w] + 1.0);
    const double closed = 3.0 / 16.0 * std::sqrt(2.0 * kPi * in[m_gas] / (in[Kb] * in[T0])) * w * in[z] * in[e] / in[rho_g] * 1e24;
    EXPECT_NEAR(call.results.out[9] * call.results.out[10] / closed, 1.0, 1e-13);
    EXPECT_NEAR(call.results.out[11] * call.results.out[12] / closed, 1.0, 1e-13);
    // The mobility the program reports with a cross section obeys the same product.
    EXPECT_NEAR(mobilityFor(in, 123.4) * 123.4 / closed, 1.0, 1e-13);
  }
}

TEST(CliResults, OneRotationCrossSectionIsOut9Exactly) {
  const qt::physical::KernelInputs in = waterIonInputs(1.0, false);
  const qt::physical::KernelCall call = qt::physical::callKernel(in);
  ASSERT_TRUE(call.errorId.empty());
  EXPECT_EQ(qt::physical::rotationCrossSection(in, call.results, 0), call.results.out[9]);
}

TEST(CliResults, AxisModeCrossSectionsAreTheDiagonal) {
  // out11 is built from the mean of the eigenvalues, that is the trace: the mean of the three
  // axis views' cross sections.
  const qt::physical::KernelInputs in = waterIonInputs(3.0, true);
  const qt::physical::KernelCall call = qt::physical::callKernel(in);
  ASSERT_TRUE(call.errorId.empty());
  const double mean = (qt::physical::rotationCrossSection(in, call.results, 0) + qt::physical::rotationCrossSection(in, call.results, 1) +
                       qt::physical::rotationCrossSection(in, call.results, 2)) / 3.0;
  EXPECT_NEAR(mean / call.results.out[11], 1.0, 1e-13);
}

TEST(CliResults, NonFiniteRotationIsLeftOutOfTheAverages) {
  // One trajectory's NaN makes its rotation's row NaN; the other rotations still count.
  const qt::physical::KernelInputs in = waterIonInputs(1.0, false);
  std::vector<qt::physical::CallRecord> calls;
  for (double drag : {2.0e-16, std::nan(""), 2.2e-16, 2.1e-16}) {
    qt::physical::CallRecord record{in, {}};
    record.call.results.rotations = 1;
    record.call.results.out1 = {drag, 0.0, 0.0};
    calls.push_back(record);
  }
  const qt::physical::Estimates est = qt::physical::estimate(calls, 1.0, true);
  ASSERT_EQ(est.leftOut, std::vector<int>{2});
  const double a = est.ccsPerRotation[0], b = est.ccsPerRotation[2], c = est.ccsPerRotation[3];
  EXPECT_DOUBLE_EQ(est.ccs, (a + b + c) / 3.0);
  EXPECT_NEAR(b / a, 1.1, 1e-12);  // the cross section is proportional to the drag
  const double sd = std::sqrt(((a - est.ccs) * (a - est.ccs) + (b - est.ccs) * (b - est.ccs) + (c - est.ccs) * (c - est.ccs)) / 2.0);
  EXPECT_DOUBLE_EQ(est.ccsStdError, sd / std::sqrt(3.0));
  EXPECT_DOUBLE_EQ(est.reducedMobility, est.mobility);
}

TEST(CliResults, SameSeedSameResultOnAnyThreadCount) {
  const std::vector<std::string> args{kFixtures + "/ammonium.pdb", "-n", "3000", "-r", "3"};
  auto with = [&](const char* threads) {
    std::vector<std::string> a = args;
    a.insert(a.end(), {"--threads", threads});
    return results(runJson(a))["ccs_per_rotation_A2"];
  };
  EXPECT_EQ(with("1"), with("4"));
}

TEST(CliRaw, ResultsAreTheKernelsToTheLastBit) {
  const qt::physical::KernelInputs in = waterIonInputs(2.0, false);
  const qt::physical::KernelCall call = qt::physical::callKernel(in);
  ASSERT_TRUE(call.errorId.empty());
  const std::string path = testing::TempDir() + "quintarel_physics_water_case.json";
  std::ofstream(path) << qt::physical::inputsJson(in).dump();
  std::ostringstream out, err;
  ASSERT_EQ(qt::cli::runApp({"quintarel", "raw", path}, out, err, false), 0) << err.str();
  const Json j = Json::parse(out.str());
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  ASSERT_EQ(keys.size(), 16u);
  EXPECT_EQ(keys.front(), "out1");
  EXPECT_EQ(keys.back(), "out16");
  ASSERT_EQ(j["out1"].size(), 2u);
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(j["out1"][r][c].get<double>(), call.results.out1At(r, c));
  }
  for (int k : {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16}) {
    EXPECT_EQ(j["out" + std::to_string(k)].get<double>(), call.results.out[static_cast<std::size_t>(k)]) << k;
  }
  EXPECT_EQ(j["out2"].get<double>(), 1.0);
  EXPECT_TRUE(j["out13"].is_array() && j["out13"].empty());
}

TEST(CliRaw, NonFiniteValuesTravelAsNames) {
  qt::physical::KernelInputs in = waterIonInputs(1.0, false);
  in[qt::physical::U_vel] = std::nan("");
  in[qt::physical::n_rotations] = 0.0;  // nothing runs: out9 ... out12 are NaN
  const std::string path = testing::TempDir() + "quintarel_physics_nan_case.json";
  std::ofstream(path) << qt::physical::inputsJson(in).dump();
  std::ostringstream out, err;
  ASSERT_EQ(qt::cli::runApp({"quintarel", "raw", path}, out, err, false), 0) << err.str();
  const Json j = Json::parse(out.str());
  EXPECT_EQ(j["out5"], "NaN");
  EXPECT_EQ(j["out9"], "NaN");
  EXPECT_TRUE(j["out1"].empty());
}

}  // namespace
