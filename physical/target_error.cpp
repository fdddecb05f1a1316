/*
 * Turns an error target given as text into a number and decides, as cross sections arrive, when a
 * run has met it. Convergence stores what add() receives and judges it only when the count reaches
 * nextDecision_. decide() then recomputes the estimate from all stored values with runningEstimate
 * and either stops the run or sets the next decision point. After the stop add() ignores further
 * values, so the estimate stays that of the last decision.
 */
#include "physical/target_error.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "io/input_error.h"

namespace qt::physical {

TargetError parseTargetError(const std::string& text) {
  std::size_t end = 0;
  double value = 0.0;
  try {
    value = std::stod(text, &end);
  } catch (const std::exception&) {
    end = 0;
  }
  // Text without a leading number leaves end at 0, and "?" matches no unit, so it ends in the
  // InputError below.
  std::string unit = end > 0 ? text.substr(end) : std::string("?");
  unit.erase(std::remove(unit.begin(), unit.end(), ' '), unit.end());
  TargetError t;
  if (unit == "%") {
    t = {value / 100.0, true};
  } else if (unit.empty() || unit == "A2" || unit == "A^2" || unit == "\u00c5\u00b2") {
    t = {value, false};
  } else {
    throw io::InputError("--target-error: '" + text + "' must be a percentage (0.5%) or an error in A^2 (1.5, 1.5A2)");
  }
  // std::stod also accepts "nan" and "inf"; the negated comparison catches NaN.
  if (!(t.value > 0.0) || !std::isfinite(t.value) || (t.relative && t.value >= 1.0)) {
    throw io::InputError("--target-error: '" + text + "' must be positive (and below 100%)");
  }
  return t;
}

std::string describe(const TargetError& target) {
  char text[48];
  if (target.relative) {
    std::snprintf(text, sizeof text, "%g %%", target.value * 100.0);
  } else {
    std::snprintf(text, sizeof text, "%g A^2", target.value);
  }
  return text;
}

Running runningEstimate(const std::vector<double>& values) {
  Running r;
  double sum = 0.0;
  for (double v : values) {
    if (std::isfinite(v)) {
      sum += v;
      ++r.count;
    }
  }
  const double n = static_cast<double>(r.count);
  r.mean = r.count > 0 ? sum / n : std::numeric_limits<double>::quiet_NaN();
  double squares = 0.0;
  for (double v : values) {
    if (std::isfinite(v)) squares += (v - r.mean) * (v - r.mean);
  }
  // For 1, 2, 3 the squares sum to 2, the SD is 1 and the error 0.577.
  r.standardError = r.count > 1 ? std::sqrt(squares / (n - 1.0)) / std::sqrt(n) : std::numeric_limits<double>::quiet_NaN();
  return r;
}

Convergence::Convergence(const StoppingRule& rule) : rule_(rule), nextDecision_(std::min(rule.minRotations, rule.maxRotations)) {
  values_.reserve(static_cast<std::size_t>(std::min(rule.maxRotations, 1 << 16)));
}

void Convergence::add(double ccs) {
  if (stopped_) return;
  values_.push_back(ccs);
  if (rotations() == nextDecision_) decide();
}

int Convergence::nextBlock() const { return stopped_ ? 0 : nextDecision_ - rotations(); }

void Convergence::decide() {
  running_ = runningEstimate(values_);
  targetAbsolute_ = rule_.target.relative ? rule_.target.value * std::fabs(running_.mean) : rule_.target.value;
  reached_ = running_.count > 1 && running_.standardError <= targetAbsolute_;
  if (reached_ || rotations() >= rule_.maxRotations) {
    stopped_ = true;
  } else {
    // With the defaults: 32, 48, 64 and so on; from 24992 the last block is cut to 8.
    nextDecision_ = std::min(rotations() + rule_.block, rule_.maxRotations);
  }
}

}  // namespace qt::physical
