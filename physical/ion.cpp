#include "physical/ion.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "io/input_error.h"

namespace qt::physical {
namespace {

// The user's table first, then the model's, then the default radius plus the model's offset.
double elementRadius(const io::Element& element, const IonOptions& options) {
  if (const auto user = options.radii.find(element.symbol); user != options.radii.end()) return user->second;
  if (const auto model = options.modelRadii.find(element.symbol); model != options.modelRadii.end()) return model->second;
  return element.radius + options.radiusOffset;
}

double atomRadius(const io::Structure& structure, const io::Atom& atom, const IonOptions& options, bool fromFile) {
  if (fromFile) return atom.radius;
  if (atom.element.empty()) {
    io::failAt(structure.path, atom.line, "cannot tell the element of atom '" + atom.label + "' (needed for its radius)");
  }
  const io::Element* element = io::findElement(atom.element);
  const double radius = elementRadius(*element, options);
  if (std::isnan(radius)) {
    io::failAt(structure.path, atom.line, std::string("no default radius for element ") + element->symbol +
                                              ": give one in a radius table (--radii FILE)");
  }
  if (!(radius > 0.0)) {
    io::failAt(structure.path, atom.line, std::string("the radius of element ") + element->symbol +
                                              " with the model's radius offset is not positive: give one with --radii FILE");
  }
  return radius;
}

// Coordinates beyond this (angstrom, after units and correction factors) are no ion: the
// kernel's sums over them overflow or lose every digit of the atoms' sizes.
constexpr double kMaxCoordinate = 1e6;

void checkPosition(const io::Structure& structure, const io::Atom& atom) {
  const std::pair<const char*, double> coordinates[] = {{"x", atom.x}, {"y", atom.y}, {"z", atom.z}};
  for (const auto& [axis, value] : coordinates) {
    if (!(std::fabs(value) <= kMaxCoordinate)) {
      char text[160];
      std::snprintf(text, sizeof text, "%s coordinate %g A (after units and correction factor) lies beyond +/-%g A", axis,
                    value, kMaxCoordinate);
      io::failAt(structure.path, atom.line, text);
    }
  }
}

// Partial charges in files are rounded; a sum this close to a whole number is that number.
double totalFromPartials(double sum) {
  const double whole = std::round(sum);
  return (whole != 0.0 && std::fabs(sum - whole) <= 0.01) ? whole : sum;
}

}  // namespace

Ion buildIon(const io::Structure& structure, std::size_t setIndex, const IonOptions& options) {
  const io::CoordinateSet& set = structure.sets.at(setIndex);
  const int n = static_cast<int>(set.atoms.size());
  const bool userElementRadii = options.elementRadii || !options.radii.empty();
  if (userElementRadii && structure.format == io::Format::Table) {
    io::failAt(structure.path, 0, "a plain table has no element symbols, so its radii cannot come from an element table");
  }
  const bool everyAtomByElement = userElementRadii || !structure.hasRadii;
  const auto fromFile = [&](const io::Atom& atom) {
    return !everyAtomByElement && (!options.modelRadiiFirst || atom.element.empty());
  };

  Ion ion;
  double partialSum = 0.0;
  int charged = 0;
  for (const io::Atom& atom : set.atoms) {
    if (!std::isnan(atom.charge)) {
      partialSum += atom.charge;
      ++charged;
    }
  }
  ion.partialSum = partialSum;
  const bool fileCharges = structure.hasCharges && charged > 0;
  ion.partialCharges = !options.noCharges && (fileCharges || structure.equalCharges);

  if (options.charge) {
    ion.charge = *options.charge;
    ion.chargeSource = "given";
  } else if (fileCharges) {
    ion.charge = totalFromPartials(partialSum);
    ion.chargeSource = "sum of partial charges";
    if (ion.charge == 0.0 || std::fabs(ion.charge) < 0.01) {
      io::failAt(structure.path, 0, "the partial charges sum to " + std::to_string(partialSum) +
                                        ": give the ion's charge with --charge");
    }
  } else {
    ion.charge = 1.0;
    ion.chargeSource = "default";
  }
  if (structure.equalCharges && !options.noCharges) ion.chargeSource += ", spread equally";

  bool fileRadii = false, elementRadii = false;
  AtomTable& t = ion.table;
  t.rows = n;
  t.cols = ion.partialCharges ? 5 : 4;
  t.data.assign(static_cast<std::size_t>(t.rows) * t.cols, 0.0);
  for (int i = 0; i < n; ++i) {
    const io::Atom& atom = set.atoms[static_cast<std::size_t>(i)];
    checkPosition(structure, atom);
    t.data[static_cast<std::size_t>(i)] = atom.x;
    t.data[static_cast<std::size_t>(i + n)] = atom.y;
    t.data[static_cast<std::size_t>(i + 2 * n)] = atom.z;
    const bool radiusFromFile = fromFile(atom);
    t.data[static_cast<std::size_t>(i + 3 * n)] = atomRadius(structure, atom, options, radiusFromFile);
    (radiusFromFile ? fileRadii : elementRadii) = true;
    if (ion.partialCharges) {
      t.data[static_cast<std::size_t>(i + 4 * n)] = structure.equalCharges ? ion.charge / n : atom.charge;
    }
  }

  ion.radiusSource = !elementRadii ? "file" : !fileRadii ? options.elementRadiusSource : options.elementRadiusSource + " and file";

  if (options.ionMass) {
    ion.massU = *options.ionMass;
    ion.massSource = "given";
  } else {
    double mass = 0.0;
    bool known = true;
    for (const io::Atom& atom : set.atoms) {
      const io::Element* element = atom.element.empty() ? nullptr : io::findElement(atom.element);
      if (element == nullptr) {
        known = false;
        break;
      }
      mass += element->weight;
    }
    ion.massU = known ? mass : std::numeric_limits<double>::infinity();
    ion.massSource = known ? "elements" : "unknown";
  }
  return ion;
}

}  // namespace qt::physical
