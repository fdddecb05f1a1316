// Chemical elements: symbol, standard atomic weight and default van der Waals radius.
//
// Atomic weights: IUPAC/CIAAW standard atomic weights (2021 table); for elements whose
// standard weight is an interval the IUPAC abridged ("conventional") value is used.
// Radii: A. Bondi, J. Phys. Chem. 68, 441 (1964); elements Bondi did not list take the
// consistent main-group values of M. Mantina et al., J. Phys. Chem. A 113, 5806 (2009).
// Elements with neither have no default radius (NaN): the structure file or a radius
// table (--radii) must give one.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qt::io {

struct Element {
  const char* symbol;  // canonical spelling, e.g. "Cl"
  int number;          // atomic number
  double weight;       // standard atomic weight, u
  double radius;       // default van der Waals radius, angstrom; NaN: none
  const char* radiusSource;  // "Bondi 1964", "Mantina 2009" or ""
};

// Looks an element up by symbol, ignoring letter case ("CL", "cl", "Cl"); nullptr when the
// symbol names no element.
const Element* findElement(std::string_view symbol);

// Element whose standard atomic weight rounds to the same whole number as `mass` and lies
// within 0.5 u of it (the integer masses MOBCAL files use to name atoms); nullptr if none.
const Element* elementByMass(double mass);

// Every element of the table, in order of atomic number.
const Element* elementsBegin();
const Element* elementsEnd();

// Per-element radii that replace the defaults (keys: canonical symbols).
using RadiusTable = std::map<std::string, double>;

// Reads a radius table: one "Symbol radius" pair per line (angstrom); '#' starts a comment,
// blank lines are skipped. Throws InputError naming the file and line on a malformed line,
// an unknown element or a radius that is not a positive finite number.
RadiusTable readRadiusTable(const std::string& path);

// Radius for an element: the table's entry if it has one, else the default (NaN if none).
double radiusFor(const Element& element, const RadiusTable& overrides);

}  // namespace qt::io
