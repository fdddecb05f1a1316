// Boltzmann weights of conformer energies (no RDKit: every build has them).
#include <algorithm>
#include <cmath>

#include "io/smiles.h"

namespace qt::io {

std::vector<double> boltzmannWeights(const std::vector<double>& energies, double temperature) {
  std::vector<double> w(energies.size());
  if (energies.empty()) return w;
  const double lowest = *std::min_element(energies.begin(), energies.end());
  double sum = 0.0;
  for (std::size_t i = 0; i < energies.size(); ++i) sum += w[i] = std::exp(-(energies[i] - lowest) / (kGasConstant * temperature));
  for (double& value : w) value /= sum;
  return w;
}

}  // namespace qt::io
