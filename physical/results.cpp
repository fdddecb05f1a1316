/*
 * Turns the rows of kernel output into per-rotation cross sections, averages them into a reported
 * value with its error, and derives mobilities from that. The estimate then feeds a set of
 * threshold checks that produce messages for the user. Separate helpers write kernel inputs and
 * outputs as JSON and merge the console lines of several calls. The functions share no mutable
 * state; a quantity that cannot be estimated travels as NaN from the averages through the
 * mobilities to the JSON text.
 */
#include "physical/results.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

namespace qt::physical {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Bounds of trustFindings.
constexpr double kMostStepLimited = 0.5;
constexpr double kSomeStepLimited = 0.01;
// A number of trajectories, not a fraction, unlike the bounds around it.
constexpr double kFewContacts = 100.0;
constexpr double kSparseFraction = 0.01;
constexpr double kLargeRelativeError = 0.25;

// Column of out1 that holds rotation r's drag along the flow: in axis mode rows 2 and 3 are
// put back into the table's axis order, so rotation r's flow axis is column r.
int flowColumn(const KernelInputs& in, int rotation) { return in[RezuvoVE] == 0.0 ? rotation : 0; }

}  // namespace

// w, z and e occur in both A and factor and cancel apart from rounding, leaving F * out1 / rho_g *
// 1e20 * pi / 4. So an infinite ion mass is harmless (w becomes 1), and a drag of zero makes
// factor infinite and the result 0. Simplifying the expression would change the last bits and
// break the exact match with out9.
double rotationCrossSection(const KernelInputs& in, const KernelResults& res, int r) {
  // The kernel's own operation order (final results), with this rotation's factor.
  const double w = std::sqrt(in[m_gas] / in[m_w] + 1.0);
  const double factor = (((w / res.out1At(r, flowColumn(in, r))) * in[z]) * in[e]) * 10000.0;
  const double A = ((w * in[z]) * in[e]) / in[rho_g];
  const double F = std::sqrt(((in[m_gas] * 0.3580986219567645) / in[Kb]) / in[T0]);
  return (((((F * A) / factor) * 10000.0) * 1e20) * 3.141592653589793) / 4.0;
}

double mobilityFor(const KernelInputs& in, double crossSection) {
  const double w = std::sqrt(in[m_gas] / in[m_w] + 1.0);
  const double A = ((w * in[z]) * in[e]) / in[rho_g];
  const double F = std::sqrt(((in[m_gas] * 0.3580986219567645) / in[Kb]) / in[T0]);
  // The absolute value keeps the mobility of a negative ion positive, since A carries the sign of
  // the charge.
  return std::fabs((((((F * A) / crossSection) * 10000.0) * 1e20) * 3.141592653589793) / 4.0);
}

Estimates estimate(const std::vector<CallRecord>& calls, double densityRatio, bool massKnown) {
  Estimates est;
  for (const CallRecord& record : calls) {
    for (int r = 0; r < record.call.results.rotations; ++r) {
      est.ccsPerRotation.push_back(rotationCrossSection(record.inputs, record.call.results, r));
    }
    // In axis mode one call covers several rotations, so out[7] is scaled: 500 with three
    // rotations counts as 1500. Otherwise each call holds a single rotation.
    est.trajectories += record.call.results.out[7] * (record.inputs[RezuvoVE] == 0.0 ? record.call.results.rotations : 1);
    for (const RotationCounts& c : record.call.results.counts) {
      est.stepLimited += c.stepLimited;
      est.touched += c.touched;
    }
  }
  // A rotation whose sums are not finite (one trajectory's NaN poisons its whole row) is
  // left out of the averages; the caller reports it.
  std::vector<double> finite;
  // ccsPerRotation keeps the non-finite entries, so index r plus 1 still names the rotation in
  // call order.
  for (std::size_t r = 0; r < est.ccsPerRotation.size(); ++r) {
    if (std::isfinite(est.ccsPerRotation[r])) {
      finite.push_back(est.ccsPerRotation[r]);
    } else {
      est.leftOut.push_back(static_cast<int>(r) + 1);
    }
  }
  const std::size_t n = finite.size();
  double sum = 0.0, inverseSum = 0.0;
  for (double value : finite) {
    sum += value;
    inverseSum += 1.0 / value;
  }
  // For 100 and 300 the arithmetic mean is 200 and the harmonic mean 2 / (1/100 + 1/300) = 150.
  est.ccsMean = n > 0 ? sum / static_cast<double>(n) : kNaN;
  est.ccsHarmonic = n > 0 ? static_cast<double>(n) / inverseSum : kNaN;
  const bool axisMode = calls.size() == 1 && calls.front().inputs[RezuvoVE] == 0.0;
  if (axisMode) {
    est.ccs = calls.front().call.results.out[9];
    est.ccsStdError = kNaN;
  } else {
    est.ccs = est.ccsMean;
    double squares = 0.0;
    for (double value : finite) squares += (value - est.ccsMean) * (value - est.ccsMean);
    // Dividing by n - 1 needs two finite values. For 100 and 300 the squares sum to 20000, the
    // deviation is 141.4 and the standard error 100.
    est.ccsStdError = n > 1 ? std::sqrt(squares / static_cast<double>(n - 1)) / std::sqrt(static_cast<double>(n)) : kNaN;
  }
  if (massKnown && !calls.empty()) {
    // The first call's inputs serve for all: rotationScalars varies only the seed between calls,
    // and mobilityFor does not read it.
    est.mobility = axisMode ? std::fabs(calls.front().call.results.out[10]) : mobilityFor(calls.front().inputs, est.ccs);
    // Mobility goes as 1 / ccs, so to first order both have the same relative error: 200 with
    // error 10 gives 5 % on the mobility too. A NaN error stays NaN here.
    est.mobilityStdError = est.mobility * est.ccsStdError / est.ccs;
    est.reducedMobility = est.mobility * densityRatio;
    est.reducedMobilityStdError = est.mobilityStdError * densityRatio;
  } else {
    est.mobility = est.mobilityStdError = est.reducedMobility = est.reducedMobilityStdError = kNaN;
  }
  return est;
}

// The checks are independent, so one estimate can yield several findings, in the order tested
// here.
std::vector<TrustFinding> trustFindings(const Estimates& est) {
  std::vector<TrustFinding> found;
  const double launched = est.trajectories;
  // With nothing launched the fractions are set to 0 instead of dividing by zero.
  const double limited = launched > 0 ? est.stepLimited / launched : 0.0;
  const double touched = launched > 0 ? est.touched / launched : 0.0;
  const auto add = [&found](bool meaningless, const std::string& message) { found.push_back({meaningless, message}); };
  char text[400];
  // Written as a negated comparison so that NaN is caught as well as zero and negative values.
  if (!(est.ccs > 0.0) || !std::isfinite(est.ccs)) {
    std::snprintf(text, sizeof text,
                  "the cross section came out %.4g A^2, which is meaningless (%.0f of %.0f trajectories touched the "
                  "ion): use more trajectories (-n) and rotations (-r)%s",
                  est.ccs, est.touched, launched, touched < kSparseFraction ? ", or a tighter launch region" : "");
    add(true, text);
  }
  if (limited > kMostStepLimited) {
    std::snprintf(text, sizeof text,
                  "%.0f%% of the trajectories ended on the step limit of a flight, so the result is meaningless: "
                  "lower --deltatenhance (smaller divisor, longer steps)",
                  100.0 * limited);
    add(true, text);
  } else if (limited > kSomeStepLimited) {
    std::snprintf(text, sizeof text,
                  "%.0f of %.0f trajectories (%.1f%%) ended on the step limit of a flight: their momentum transfer is "
                  "lost and the cross section is biased low; lower --deltatenhance",
                  est.stepLimited, launched, 100.0 * limited);
    add(false, text);
  }
  if (launched > 0 && est.touched == 0.0) {
    add(true, "no trajectory touched the ion, so the result is meaningless: check the structure (an atom far from the "
              "others?), use more trajectories (-n), or tighten the launch region");
  } else if (launched > 0 && est.touched < kFewContacts) {
    std::snprintf(text, sizeof text,
                  "too few contacts: only %.0f of %.0f trajectories touched the ion; use more trajectories (-n)",
                  est.touched, launched);
    add(false, text);
  }
  // Tests the share, not the number: 500 contacts in 100000 trajectories pass the check above but
  // are reported here, while 50 in 10000 trigger both.
  if (launched > 0 && touched < kSparseFraction) {
    std::snprintf(text, sizeof text,
                  "sparse launch region: only %.2f%% of the trajectories touched the ion (an atom far from the others?); "
                  "check the structure, or tighten the launch region (a higher --launch-energy or a smaller --boxdomain)",
                  100.0 * touched);
    add(false, text);
  }
  // A NaN error, as from axis mode or a single rotation, skips this check. For a cross section of
  // 200, an error above 50 warns and one of 200 or more is meaningless.
  if (std::isfinite(est.ccsStdError) && est.ccs > 0.0 && est.ccsStdError > kLargeRelativeError * est.ccs) {
    // As large as the value itself: the result cannot be told from zero.
    const bool meaningless = est.ccsStdError >= est.ccs;
    std::snprintf(text, sizeof text, "the standard error is %.0f%% of the cross section%s: use more trajectories (-n) and rotations (-r)",
                  100.0 * est.ccsStdError / est.ccs, meaningless ? ", so the result is meaningless" : "");
    add(meaningless, text);
  }
  return found;
}

// JSON has no literal for these values and the library would write null, which loses the
// distinction, so they become strings.
Json number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return value;
}

Json inputsJson(const KernelInputs& in) {
  Json j = Json::object();
  for (int i = 0; i < kInputCount; ++i) {
    // The atom table lives outside the scalar array, so its slot is written from in.atoms. Records
    // made by runRotation carry an empty table and give an empty array here.
    if (i == DATA_atoms) {
      Json rows = Json::array();
      for (int r = 0; r < in.atoms.rows; ++r) {
        Json row = Json::array();
        for (int c = 0; c < in.atoms.cols; ++c) row.push_back(number(in.atoms.at(r, c)));
        rows.push_back(std::move(row));
      }
      j[kInputNames[i]] = std::move(rows);
    } else {
      j[kInputNames[i]] = number(in.scalar[static_cast<std::size_t>(i)]);
    }
  }
  return j;
}

Json outputsJson(const KernelResults& res) {
  Json j = Json::object();
  Json rows = Json::array();
  for (int r = 0; r < res.rotations; ++r) {
    rows.push_back({number(res.out1At(r, 0)), number(res.out1At(r, 1)), number(res.out1At(r, 2))});
  }
  j["out1"] = std::move(rows);
  // out is indexed by the output's own number, so k needs no offset; out1 was written above from
  // its rows.
  for (int k = 2; k <= kOutputCount; ++k) {
    const std::string name = "out" + std::to_string(k);
    if (k >= 13 && k <= 15) {
      j[name] = Json::array();  // 0 x 0
    } else {
      j[name] = number(res.out[static_cast<std::size_t>(k)]);
    }
  }
  return j;
}

std::vector<std::string> consoleLines(const std::vector<CallRecord>& calls) {
  std::vector<std::string> lines;
  std::set<std::string> seen;
  for (const CallRecord& record : calls) {
    // Taken by value because the line ends are stripped before comparing; lines differing only in
    // their ending count as one.
    for (std::string line : record.call.consoleLines) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      // The set only detects repeats; the vector keeps the order of first appearance.
      if (!line.empty() && seen.insert(line).second) lines.push_back(line);
    }
  }
  return lines;
}

}  // namespace qt::physical
