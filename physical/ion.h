// Turns one coordinate set of a structure file into the kernel's atom table, with the
// ion's total charge and mass and where each came from.
#pragma once

#include <optional>
#include <string>

#include "physical/inputs.h"
#include "io/elements.h"
#include "io/structure.h"

namespace qt::physical {

struct IonOptions {
  std::optional<double> charge;   // total charge, elementary charges
  std::optional<double> ionMass;  // u
  bool noCharges = false;         // charge z at the centroid: a 4-column table
  bool elementRadii = false;      // radii from the element table even where the file has some
  io::RadiusTable radii;          // the user's (--radii): replaces the model's and the default radii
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
  std::string chargeSource;  // "given", "sum of partial charges", "spread equally", "default"
  bool partialCharges = false;  // the table has a charge column
  double partialSum = 0.0;      // sum of the partial charges given (0 without)
  double massU = 0.0;           // ion mass, u; +inf when unknown
  std::string massSource;       // "given", "elements", "unknown"
  std::string radiusSource;     // "file", options.elementRadiusSource, or both joined by " and "
};

// Builds the ion of set `setIndex` (0-based). Throws qt::io::InputError naming the file and
// line of the atom at fault (element unknown where a radius is needed, no default radius).
Ion buildIon(const io::Structure& structure, std::size_t setIndex, const IonOptions& options);

}  // namespace qt::physical
