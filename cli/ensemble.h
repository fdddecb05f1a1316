// The statistics of a batch over its structures: the seed each structure gets, Boltzmann
// weights from energies, and the ensemble's mean, spread and weighted average.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qt::cli {

// Seed of a structure: a well-mixed whole number in [1, 4294967295] of the run's seed and
// the structure's identity (its id), so that structures are independent samples and adding
// or removing others does not change its result.
double structureSeed(double runSeed, const std::string& id);

// Energy unit factor to kJ/mol for "kcal/mol", "kJ/mol", "hartree" (also "Eh", "au") and
// "eV" (letter case ignored); throws qt::io::InputError naming the option otherwise.
double energyUnitInKjPerMol(const std::string& unit);

// Normalised Boltzmann weights exp(-(E - Emin) / RT) of energies in kJ/mol at T (K).
std::vector<double> boltzmannWeights(const std::vector<double>& energiesKjPerMol, double temperature);

struct Member {
  double ccs;    // A^2
  double se;     // its Monte Carlo standard error, A^2 (NaN when none)
  std::optional<double> weight;  // unnormalised
};

struct EnsembleSummary {
  int count = 0;
  double mean = 0, sd = 0, min = 0, max = 0;  // over the members; sd: sample SD (NaN for one)
  double meanSe = 0;  // Monte Carlo error of the mean: sqrt(sum se^2) / n
  bool weighted = false;  // every member has a weight
  double weightedMean = 0, weightedSe = 0;  // sum w ccs and sqrt(sum w^2 se^2), w normalised
  double weightedSd = 0;     // sqrt(sum w (ccs - weightedMean)^2): the spread the weights see
  double effectiveCount = 0;  // 1 / sum w^2 (Kish)
};

// In member order; members with a non-finite ccs must not be passed.
EnsembleSummary summarize(const std::vector<Member>& members);

}  // namespace qt::cli
