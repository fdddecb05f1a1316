// Ions built from a SMILES string, by the rules the calibration data set was built with
// (calibration/structures.py holds the same rules in Python; a test checks both agree):
//   - the adduct: [M+H]+ protonates the most basic site, [M-H]- removes the most acidic
//     proton, [M+Na]+ adds a sodium ion that the force field places, [M]+ takes a SMILES
//     that carries the charge itself (rules in docs/cli.md, "SMILES");
//   - hydrogens added, kConformerCount ETKDGv3 conformers (fixed seed, one thread, no
//     pruning; embeddings that fail are retried from random coordinates with seed + 1);
//   - each minimised with MMFF94 (constant dielectric 1, no non-bonded cutoff,
//     kMaxIterations iterations) in the gas phase;
//   - selections: "lowest" energy; "compact": the smallest heavy-atom radius of gyration
//     within kEnergyWindow of the lowest; "boltzmann": distinct conformers (heavy-atom RMSD
//     >= kRmsdDuplicate after superposition, over symmetry-equivalent orders) within the
//     window, at most kMaxBoltzmann of the lowest energies.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "io/structure.h"

namespace qt::io {

inline constexpr int kConformerCount = 100;
inline constexpr unsigned kConformerSeed = 20240611;
inline constexpr int kMaxIterations = 2000;
inline constexpr double kEnergyWindow = 3.0;   // kcal/mol
inline constexpr double kRmsdDuplicate = 0.5;  // angstrom
inline constexpr int kMaxBoltzmann = 5;
inline constexpr double kGasConstant = 1.987204259e-3;  // kcal/(mol K)

struct ConformerEnsemble {
  std::vector<std::vector<Atom>> conformers;  // minimised, atom order of the molecule
  std::vector<double> energies;               // MMFF94, kcal/mol
  std::vector<double> rg;                     // heavy-atom radius of gyration, angstrom
  int notConverged = 0;
  std::vector<int> boltzmann;  // indices, lowest energy first
  int lowest = 0;
  int compact = 0;
};

struct SmilesIon {
  Structure structure;        // one set per conformer computed: the Boltzmann set, then compact if not in it
  ConformerEnsemble ensemble;
  std::vector<int> setConformer;  // ensemble index of each set
  std::string adduct;             // as given, e.g. "[M+H]+"
  std::string site;               // what the adduct rule did ("protonated N 7 (aromatic N)")
  std::string smiles;             // canonical SMILES of the ion
  std::string formula;
  int charge = 0;
};

// What buildFromSmiles is doing: "embedding" (done 0 of the conformers asked for; RDKit's
// embedding cannot be interrupted), then "minimising" (done of total, after each conformer).
using SmilesProgress = std::function<void(const char* stage, int done, int total)>;

// Builds the ion; throws InputError naming --smiles or --adduct for a SMILES RDKit cannot
// read, an adduct it does not know or cannot apply, or a molecule MMFF94 cannot type.
// `conformers` is the number embedded (kConformerCount for the documented rule).
// `interrupted` is polled between conformers (InputError "interrupted ..." when true).
SmilesIon buildFromSmiles(const std::string& smiles, const std::string& adduct, int conformers = kConformerCount,
                          bool (*interrupted)() = nullptr, const SmilesProgress& progress = {});

// Boltzmann weights of `energies` (kcal/mol) at temperature T (K), summing to 1.
std::vector<double> boltzmannWeights(const std::vector<double>& energies, double temperature);

}  // namespace qt::io
