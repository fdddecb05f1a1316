#include "physical/results.h"

#include <cmath>
#include <limits>
#include <set>

namespace qt::physical {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Column of out1 that holds rotation r's drag along the flow: in axis mode rows 2 and 3 are
// put back into the table's axis order, so rotation r's flow axis is column r.
int flowColumn(const KernelInputs& in, int rotation) { return in[RezuvoVE] == 0.0 ? rotation : 0; }

}  // namespace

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
  return std::fabs((((((F * A) / crossSection) * 10000.0) * 1e20) * 3.141592653589793) / 4.0);
}

Estimates estimate(const std::vector<CallRecord>& calls, double densityRatio, bool massKnown) {
  Estimates est;
  for (const CallRecord& record : calls) {
    for (int r = 0; r < record.call.results.rotations; ++r) {
      est.ccsPerRotation.push_back(rotationCrossSection(record.inputs, record.call.results, r));
    }
    est.trajectories += record.call.results.out[7] * (record.inputs[RezuvoVE] == 0.0 ? record.call.results.rotations : 1);
  }
  // A rotation whose sums are not finite (one trajectory's NaN poisons its whole row) is
  // left out of the averages; the caller reports it.
  std::vector<double> finite;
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
    est.ccsStdError = n > 1 ? std::sqrt(squares / static_cast<double>(n - 1)) / std::sqrt(static_cast<double>(n)) : kNaN;
  }
  if (massKnown && !calls.empty()) {
    est.mobility = axisMode ? std::fabs(calls.front().call.results.out[10]) : mobilityFor(calls.front().inputs, est.ccs);
    est.mobilityStdError = est.mobility * est.ccsStdError / est.ccs;
    est.reducedMobility = est.mobility * densityRatio;
    est.reducedMobilityStdError = est.mobilityStdError * densityRatio;
  } else {
    est.mobility = est.mobilityStdError = est.reducedMobility = est.reducedMobilityStdError = kNaN;
  }
  return est;
}

Json number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return value;
}

Json inputsJson(const KernelInputs& in) {
  Json j = Json::object();
  for (int i = 0; i < kInputCount; ++i) {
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
    for (std::string line : record.call.consoleLines) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (!line.empty() && seen.insert(line).second) lines.push_back(line);
    }
  }
  return lines;
}

}  // namespace qt::physical
