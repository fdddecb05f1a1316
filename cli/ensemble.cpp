/*
 * Derives per-structure seeds from ids, turns energies into weights, and reduces per-structure
 * results to ensemble statistics. The public functions share no state, so the caller carries
 * values from one to the next. boltzmannWeights needs energies already multiplied by the factor
 * from energyUnitInKjPerMol, and its results can serve as Member weights, which summarize
 * normalises again.
 */
#include "cli/ensemble.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>

#include "io/input_error.h"

namespace qt::cli {
namespace {

constexpr double kGasConstant = 8.314462618e-3;  // kJ/(mol K), exact in SI 2019

std::uint64_t mix(std::uint64_t x) {  // splitmix64 finaliser
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

double structureSeed(double runSeed, const std::string& id) {
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a over the id's bytes
  for (unsigned char c : id) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // The cast drops any fraction of runSeed, which must not be negative. Mixing it before the XOR
  // spreads neighbouring run seeds over all 64 bits.
  const std::uint64_t x = mix(mix(static_cast<std::uint64_t>(runSeed)) ^ h);
  // The remainder is at most 4294967294, so the seed is never 0 and a double holds it exactly.
  return static_cast<double>(1 + x % 4294967295ull);
}

double energyUnitInKjPerMol(const std::string& unit) {
  std::string u;
  for (char c : unit) u += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u == "kcal/mol") return 4.184;
  if (u == "kj/mol") return 1.0;
  if (u == "hartree" || u == "eh" || u == "au") return 2625.4996394799;  // CODATA 2018
  if (u == "ev") return 96.48533212;                                     // e * N_A / 1000, exact
  throw io::InputError("--energy-unit: '" + unit + "' must be kcal/mol, kJ/mol, hartree or eV");
}

std::vector<double> boltzmannWeights(const std::vector<double>& energies, double temperature) {
  std::vector<double> w(energies.size());
  if (energies.empty()) return w;
  const double lowest = *std::min_element(energies.begin(), energies.end());
  double sum = 0.0;
  for (std::size_t i = 0; i < energies.size(); ++i) {
    // Measured from the lowest energy, the largest term is exp(0) = 1, so the sum cannot underflow
    // to 0. At 300 K, RT is about 2.494: energies 0 and 2.494 give 1 and 0.368, normalised to
    // 0.731 and 0.269.
    w[i] = std::exp(-(energies[i] - lowest) / (kGasConstant * temperature));
    sum += w[i];
  }
  for (double& value : w) value /= sum;
  return w;
}

EnsembleSummary summarize(const std::vector<Member>& members) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  EnsembleSummary s;
  s.count = static_cast<int>(members.size());
  if (members.empty()) {
    s.mean = s.sd = s.min = s.max = s.meanSe = kNaN;
    return s;
  }
  const double n = static_cast<double>(members.size());
  double sum = 0.0, seSquares = 0.0;
  s.min = s.max = members.front().ccs;
  for (const Member& m : members) {
    sum += m.ccs;
    // One NaN se makes meanSe NaN but leaves the mean and sd intact.
    seSquares += m.se * m.se;
    s.min = std::min(s.min, m.ccs);
    s.max = std::max(s.max, m.ccs);
  }
  s.mean = sum / n;
  double squares = 0.0;
  for (const Member& m : members) squares += (m.ccs - s.mean) * (m.ccs - s.mean);
  s.sd = members.size() > 1 ? std::sqrt(squares / (n - 1.0)) : kNaN;
  s.meanSe = std::sqrt(seSquares) / n;

  s.weighted = std::all_of(members.begin(), members.end(), [](const Member& m) { return m.weight.has_value(); });
  if (!s.weighted) return s;
  double total = 0.0;
  for (const Member& m : members) total += *m.weight;
  // The negated test also catches a NaN total. The weighted fields then keep their zeros, and only
  // the unweighted statistics count.
  if (!(total > 0.0) || !std::isfinite(total)) {
    s.weighted = false;
    return s;
  }
  double mean = 0.0, variance = 0.0, w2 = 0.0;
  for (const Member& m : members) {
    const double w = *m.weight / total;
    mean += w * m.ccs;
    variance += w * w * m.se * m.se;
    w2 += w * w;
  }
  double spread = 0.0;
  for (const Member& m : members) spread += (*m.weight / total) * (m.ccs - mean) * (m.ccs - mean);
  s.weightedMean = mean;
  s.weightedSe = std::sqrt(variance);
  s.weightedSd = std::sqrt(spread);
  // Weights 3 and 1 normalise to 0.75 and 0.25, so w2 is 0.625 and the count 1.6; equal weights
  // give n.
  s.effectiveCount = 1.0 / w2;
  return s;
}

}  // namespace qt::cli
