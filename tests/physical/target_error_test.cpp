// The stopping rule of --target-error: decisions only after the minimum and then at the end of
// every block, on the values in rotation order; the maximum ends a run that does not converge.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "io/input_error.h"
#include "physical/target_error.h"

namespace {

using namespace qt::physical;

// Values alternating around 100 by +/- spread: the sample SD is about `spread`.
double value(int i, double spread) { return 100.0 + (i % 2 == 0 ? spread : -spread); }

int rotationsUntilStopped(Convergence& c, double spread, int limit = 100000) {
  for (int i = 0; i < limit && !c.stopped(); ++i) c.add(value(i, spread));
  return c.rotations();
}

TEST(TargetError, ParsesRelativeAndAbsoluteTargets) {
  struct Case {
    const char* text;
    double value;
    bool relative;
  };
  for (const Case& c : {Case{"0.5%", 0.005, true}, Case{"2 %", 0.02, true}, Case{"1.5", 1.5, false}, Case{"1.5A2", 1.5, false},
                        Case{"1.5 A^2", 1.5, false}}) {
    const TargetError t = parseTargetError(c.text);
    EXPECT_DOUBLE_EQ(t.value, c.value) << c.text;
    EXPECT_EQ(t.relative, c.relative) << c.text;
  }
  for (const char* bad : {"", "half", "0%", "-1", "100%", "1 nm^2", "nan"}) {
    EXPECT_THROW(parseTargetError(bad), qt::io::InputError) << bad;
  }
}

TEST(TargetError, DecidesOnlyAtTheMinimumAndAtBlockEnds) {
  StoppingRule rule;  // 32, then every 16, at most 25000
  rule.target = {1.0, false};
  struct Case {
    double spread;  // per-rotation SD about spread: SE = spread / sqrt(n)
    int rotations;  // where the rule stops
  };
  // spread 4: SE <= 1 from n = 16, but not before the minimum of 32; spread 6.5: n >= 42.3 ->
  // the block end 48; spread 9: n >= 81 -> 96.
  for (const Case& c : {Case{4.0, 32}, Case{6.5, 48}, Case{9.0, 96}}) {
    Convergence conv(rule);
    EXPECT_EQ(conv.nextBlock(), 32);
    EXPECT_EQ(rotationsUntilStopped(conv, c.spread), c.rotations) << c.spread;
    EXPECT_TRUE(conv.reached());
    EXPECT_LE(conv.estimate().standardError, 1.0);
    EXPECT_EQ(conv.nextBlock(), 0);
  }
  // A relative target is a fraction of the running mean.
  rule.target = {0.01, true};
  Convergence relative(rule);
  EXPECT_EQ(rotationsUntilStopped(relative, 6.5), 48);
  EXPECT_DOUBLE_EQ(relative.targetAbsolute(), 1.0);
}

TEST(TargetError, TheMaximumEndsARunThatDoesNotConverge) {
  StoppingRule rule;
  rule.target = {0.1, false};
  rule.maxRotations = 70;  // not a block end: the last block is cut short
  Convergence conv(rule);
  EXPECT_EQ(rotationsUntilStopped(conv, 50.0), 70);
  EXPECT_FALSE(conv.reached());
  EXPECT_TRUE(conv.stopped());
  // Values after the end are not taken.
  conv.add(1e9);
  EXPECT_EQ(conv.rotations(), 70);
}

TEST(TargetError, NonFiniteRotationsCountButDoNotEnterTheError) {
  StoppingRule rule;
  rule.target = {1.0, false};
  Convergence conv(rule);
  conv.add(std::numeric_limits<double>::quiet_NaN());
  for (int i = 0; i < 31; ++i) conv.add(value(i, 4.0));
  EXPECT_TRUE(conv.stopped());
  EXPECT_EQ(conv.rotations(), 32);
  EXPECT_EQ(conv.estimate().count, 31);
  EXPECT_TRUE(std::isfinite(conv.estimate().standardError));
}

}  // namespace
