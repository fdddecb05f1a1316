// Turns one coordinate set of a structure file into the kernel's atom table, with the
// ion's total charge and mass and where each came from.
//
// Charges, in the order of what the user gave (docs/cli.md, "Charges"):
//   1. per-atom partial charges of the file (pqr, mol2, an SDF property, a charge column);
//   2. formal charges of the file (SDF/mol2 atoms, PDB columns 79-80, mmCIF);
//   3. --charge-state z with --charge-placement basic: z protons on basic sites (proteins);
//   4. the centroid: when asked (--charge-at-centroid), by a model's rule, or for a file
//      that carries no charges and no chemistry (xyz, plain table, MOBCAL "none") with -z.
// A file's charges that do not sum to the stated charge are refused unless the user says
// how to reconcile them (--rescale-charges, or --charge-state with a placement). Nothing
// defaults to +1.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "physical/inputs.h"
#include "io/elements.h"
#include "io/structure.h"

namespace qt::physical {

// The mass a proton of --charge-state adds to a structure, u (CODATA 2018).
inline constexpr double kProtonMassU = 1.007276466621;

struct IonOptions {
  std::optional<double> charge;   // total charge, elementary charges (-z)
  std::optional<double> ionMass;  // u
  bool noCharges = false;         // the user asks for the charge at the centroid: a 4-column table
  // The model puts the charge at the centroid (the file's charges give only the total).
  bool modelCentroid = false;
  std::string modelName;
  std::optional<int> chargeState;  // --charge-state z: z protons placed by chargePlacement
  std::string chargePlacement;     // "basic" (the only rule)
  bool rescaleCharges = false;     // --rescale-charges: spread (z - sum) over the charged atoms
  bool elementRadii = false;       // radii from the element table even where the file has some
  io::RadiusTable radii;           // the user's (--radii): replaces the model's and the default radii
  // The model's element radii: its table, else the default radius plus the offset.
  io::RadiusTable modelRadii;
  double radiusOffset = 0.0;
  // A calibrated model's rule: every atom whose element is known takes its element radius,
  // even where the file gives radii; the file's radii serve the atoms without an element.
  bool modelRadiiFirst = false;
  std::string elementRadiusSource = "elements";  // how the summary names the element radii
};

struct Ion {
  AtomTable table;       // x y z radius [charge]
  double charge = 0.0;   // total charge z
  // "given", "sum of partial charges", "sum of formal charges", "charge state" (+ ", spread equally")
  std::string chargeSource;
  std::string chargePlacement;            // where the charge sits and why, one phrase
  std::vector<std::string> chargeSites;   // the sites --charge-placement chose ("LYS A6 NZ")
  bool partialCharges = false;  // the table has a charge column
  std::string onAtoms = "partial charges";  // what the charge column holds: "formal charges", "charges"
  double partialSum = 0.0;      // sum of the file's charges (0 without)
  double massU = 0.0;           // ion mass, u; +inf when unknown
  // "given", "elements", "elements guessed from atom names", "unknown"; with --charge-state,
  // " + z protons of --charge-state (... u)" after the elements
  std::string massSource;
  std::string radiusSource;     // "file", options.elementRadiusSource, or both joined by " and "
};

// Builds the ion of set `setIndex` (0-based). Throws qt::io::InputError naming the file and
// line of the atom at fault (element unknown where a radius is needed, no default radius),
// or the charge rule that cannot be met.
Ion buildIon(const io::Structure& structure, std::size_t setIndex, const IonOptions& options);

// The rule of --charge-placement basic: the indices (into set.atoms) of `count` sites among
// Lys NZ, Arg CZ, His NE2 and the N of each chain's first residue. Exposed sites (fewer than
// kBuriedNeighbours heavy atoms within 10 A) first; the first is the one farthest from the
// heavy-atom centroid, each next the one with the least Coulomb energy 1/r to those already
// chosen; ties go to the earlier atom of the file. `notes` receives what had to be decided.
inline constexpr int kBuriedNeighbours = 150;
std::vector<std::size_t> basicSites(const io::CoordinateSet& set, int count, const std::string& path,
                                    std::vector<std::string>& notes);

}  // namespace qt::physical
