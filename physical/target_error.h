// Running a calculation until the standard error of its cross section reaches a target:
// independent rotations are added in blocks, and the decision to stop is taken only at the
// end of a block, on the rotations' cross sections taken in rotation order. The decision is
// therefore a function of the seed alone, whatever the threads, processes or the order in
// which rotations finish.
//
// Why blocks and a minimum: stopping as soon as the sample's standard error is small favours
// samples whose spread happens to be small, and where the spread grows with the mean (skewed
// per-rotation values) those have a low mean: the stopped mean is biased. The bias grows with
// the number of looks at the data and with how little of it each look sees. Looking first
// after kMinRotations and then after every kBlock more keeps it to a few per cent of the
// standard error even for strongly skewed values (docs/convergence.md); for normally
// distributed values a rule on the standard deviation alone is unbiased.
#pragma once

#include <string>
#include <vector>

namespace qt::physical {

inline constexpr int kTargetMinRotations = 32;
inline constexpr int kTargetBlock = 16;
// 1.25e7 trajectories at the default 500 a rotation.
inline constexpr int kTargetMaxRotations = 25000;
// Used when neither --rotations nor --target-error is given: well below the calibrated
// models' cross-validated error (1.7-3.3 %) and near the reproducibility of drift-tube
// measurements between laboratories (docs/convergence.md).
inline constexpr double kDefaultTargetRelative = 0.005;

struct TargetError {
  double value = 0.0;     // a fraction of the cross section (relative) or A^2
  bool relative = true;
};

// "0.5%" (relative), "2" or "2A2" / "2 A^2" (absolute, A^2). Throws qt::io::InputError
// naming --target-error.
TargetError parseTargetError(const std::string& text);
// "0.5 %" or "2 A^2", for messages.
std::string describe(const TargetError& target);

struct StoppingRule {
  TargetError target;
  int minRotations = kTargetMinRotations;
  int block = kTargetBlock;
  int maxRotations = kTargetMaxRotations;
};

// Mean and standard error of the finite values, computed as the reported estimates are
// (two passes; the standard error is the sample SD / sqrt(n)); NaN where undefined.
struct Running {
  int count = 0;   // finite values
  double mean = 0.0;
  double standardError = 0.0;
};
Running runningEstimate(const std::vector<double>& values);

class Convergence {
 public:
  explicit Convergence(const StoppingRule& rule);
  // The cross section of the next rotation, in rotation order (non-finite ones are counted
  // but, like the estimates, left out of the error).
  void add(double ccs);
  int rotations() const { return static_cast<int>(values_.size()); }
  // Rotations to run before the next decision (0 once stopped).
  int nextBlock() const;
  // At a decision point: whether the run is over (target reached or the maximum hit).
  bool stopped() const { return stopped_; }
  bool reached() const { return reached_; }
  // The error the target stands for, in A^2, at the last decision.
  double targetAbsolute() const { return targetAbsolute_; }
  const Running& estimate() const { return running_; }
  const StoppingRule& rule() const { return rule_; }

 private:
  void decide();
  StoppingRule rule_;
  std::vector<double> values_;
  Running running_;
  int nextDecision_;
  bool stopped_ = false;
  bool reached_ = false;
  double targetAbsolute_ = 0.0;
};

}  // namespace qt::physical
