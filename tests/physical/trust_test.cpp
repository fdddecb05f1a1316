// When a result cannot be trusted the program says so: the findings drawn from the estimates
// and the trajectory counts, and the counts the library gives beside the 16 results.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "physical/physics.h"
#include "physical/results.h"

namespace {

using namespace qt::physical;

// Checks the warnings about doubtful results from both ends. The table of cases feeds invented
// estimates to trustFindings, without a kernel run, and looks for a phrase and for the meaningless
// flag. The last test runs the kernel on a small ion and follows its trajectory counts per
// rotation into the estimates, the same fields the invented cases fill by hand.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets these five fields alone; the others keep the defaults of Estimates.
Estimates estimates(double ccs, double stdError, double launched, double touched, double stepLimited) {
  Estimates est;
  est.ccs = ccs;
  est.ccsStdError = stdError;
  est.trajectories = launched;
  est.touched = touched;
  est.stepLimited = stepLimited;
  return est;
}

// In a row with a null phrase the meaningless field has no effect, as the test returns before
// comparing it.
struct TrustCase {
  const char* name;
  Estimates est;
  bool meaningless;
  const char* phrase;  // nullptr: nothing to say
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the bytes
// of the struct.
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class Trust : public testing::TestWithParam<TrustCase> {};

TEST_P(Trust, FindingsSayWhatToChange) {
  const TrustCase& c = GetParam();
  const std::vector<TrustFinding> found = trustFindings(c.est);
  if (c.phrase == nullptr) {
    // front() is evaluated only when the check fails, that is when the list has an element.
    EXPECT_TRUE(found.empty()) << found.front().message;
    return;
  }
  // Both flags gather over the whole list: the phrase may stand in any finding, and an expected
  // false means that no finding at all is marked meaningless.
  bool seen = false, meaningless = false;
  for (const TrustFinding& f : found) {
    seen = seen || f.message.find(c.phrase) != std::string::npos;
    meaningless = meaningless || f.meaningless;
  }
  EXPECT_TRUE(seen) << c.phrase;
  EXPECT_EQ(meaningless, c.meaningless);
}

// The percentages follow from the first two numbers: 30.0 / 100.0 gives 30%, and 0.51 / 0.37 =
// 1.378 gives 138%. The two step-limit rows differ in share: 6000 of 10000 launched is
// meaningless, 200 of 10000 only biased.
INSTANTIATE_TEST_SUITE_P(
    Findings, Trust,
    testing::Values(TrustCase{"Sound", estimates(150.4, 1.2, 500000, 160000, 3), false, nullptr},
                    TrustCase{"NegativeMean", estimates(-5.56, 2.90, 20, 8, 0), true, "use more trajectories (-n)"},
                    TrustCase{"NotFinite", estimates(kNaN, kNaN, 1000, 300, 0), true, "is meaningless"},
                    TrustCase{"MostOnTheStepLimit", estimates(79.7, 2.0, 10000, 9000, 6000), true,
                              "lower --deltatenhance"},
                    TrustCase{"SomeOnTheStepLimit", estimates(140.0, 1.0, 10000, 3000, 200), false, "biased low"},
                    TrustCase{"FewContacts", estimates(150.0, 10.0, 200, 60, 0), false, "too few contacts"},
                    TrustCase{"NoContact", estimates(0.04, 0.01, 1000, 0, 0), true, "no trajectory touched the ion"},
                    TrustCase{"SparseLaunchRegion", estimates(0.37, 0.08, 500000, 400, 0), false,
                              "sparse launch region"},
                    TrustCase{"LargeError", estimates(100.0, 30.0, 500000, 20000, 0), false, "standard error is 30%"},
                    TrustCase{"ErrorAsLargeAsTheValue", estimates(0.37, 0.51, 500000, 20000, 0), true,
                              "standard error is 138%"}),
    [](const testing::TestParamInfo<TrustCase>& info) { return std::string(info.param.name); });

// Three atoms, 100 trajectories per rotation, two rotations in one call.
KernelInputs smallIon() {
  PhysicalSettings s;
  s.trajectories = 100;
  s.rotations = 2;
  AtomTable t;
  t.rows = 3;
  t.cols = 5;
  // Column by column, three values each: the first atom sits at (0, 0, 0) with radius 1.7 and
  // charge 0.6.
  t.data = {0.0, 1.4, -0.7, 0.0, 0.0, 1.2, 0.0, 0.0, 0.3, 1.7, 1.5, 1.2, 0.6, 0.2, 0.2};
  return physicalInputs(s, t, 1.0, 30.0 * kAtomicMassUnit);
}

TEST(TrajectoryCounts, StepLimitedEndsAreCountedPerRotation) {
  KernelInputs in = smallIon();
  const KernelCall usual = callKernel(in);
  ASSERT_EQ(usual.errorId, "");
  ASSERT_EQ(usual.results.counts.size(), 2u);
  for (const RotationCounts& c : usual.results.counts) {
    EXPECT_EQ(c.launched, 100.0);
    EXPECT_EQ(c.stepLimited, 0.0);
    EXPECT_GT(c.touched, 0.0);
    EXPECT_LE(c.touched, c.launched);
  }
  // Steps far too small for a flight to end within its step budget.
  in[deltatenhance] = 1e6;
  const KernelCall tiny = callKernel(in);
  ASSERT_EQ(tiny.errorId, "");
  ASSERT_EQ(tiny.results.counts.size(), 2u);
  // With 100 launched, more than 50 flights of each rotation must end on the step limit.
  for (const RotationCounts& c : tiny.results.counts) EXPECT_GT(c.stepLimited, 0.5 * c.launched);
  const Estimates est = estimate({CallRecord{in, tiny}}, 1.0, true);
  // The estimates must hold the sum over both rotations; counts this small add exactly in doubles,
  // so strict equality is right.
  EXPECT_EQ(est.stepLimited, tiny.results.counts[0].stepLimited + tiny.results.counts[1].stepLimited);
  EXPECT_EQ(est.touched, tiny.results.counts[0].touched + tiny.results.counts[1].touched);
}

}  // namespace
