/*
 * Finds chemical elements by symbol or by mass in a constant table and settles which radius each
 * one gets. Lookups scan the table in order and return pointers into it, which stay valid for the
 * whole run, or null when nothing fits. A radius file is read line by line into a map keyed by the
 * table's own spelling of the symbol. radiusFor consults that map first and falls back to the
 * table's default, so the map must be keyed that way for an override to take effect.
 */
#include "io/elements.h"

#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>

#include "io/input_error.h"
#include "io/text.h"

namespace qt::io {
namespace {

// NaN compares unequal even to itself, so a missing radius has to be detected with std::isnan, not
// with ==.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kBondi = "Bondi 1964";
constexpr const char* kMantina = "Mantina 2009";

// Standard atomic weights (CIAAW 2021; conventional values for interval elements) and van
// der Waals radii (Bondi 1964, else Mantina 2009). Elements without a standard atomic
// weight (Tc, Pm, and those beyond Bi except Th, Pa, U) are left out.
constexpr Element kElements[] = {
    {"H", 1, 1.008, 1.20, kBondi},          {"He", 2, 4.002602, 1.40, kBondi},
    {"Li", 3, 6.94, 1.82, kBondi},          {"Be", 4, 9.0121831, 1.53, kMantina},
    {"B", 5, 10.81, 1.92, kMantina},        {"C", 6, 12.011, 1.70, kBondi},
    {"N", 7, 14.007, 1.55, kBondi},         {"O", 8, 15.999, 1.52, kBondi},
    {"F", 9, 18.998403162, 1.47, kBondi},   {"Ne", 10, 20.1797, 1.54, kBondi},
    {"Na", 11, 22.98976928, 2.27, kBondi},  {"Mg", 12, 24.305, 1.73, kBondi},
    {"Al", 13, 26.9815384, 1.84, kMantina}, {"Si", 14, 28.085, 2.10, kBondi},
    {"P", 15, 30.973761998, 1.80, kBondi},  {"S", 16, 32.06, 1.80, kBondi},
    {"Cl", 17, 35.45, 1.75, kBondi},        {"Ar", 18, 39.95, 1.88, kBondi},
    {"K", 19, 39.0983, 2.75, kBondi},       {"Ca", 20, 40.078, 2.31, kMantina},
    {"Sc", 21, 44.955907, kNone, ""},       {"Ti", 22, 47.867, kNone, ""},
    {"V", 23, 50.9415, kNone, ""},          {"Cr", 24, 51.9961, kNone, ""},
    {"Mn", 25, 54.938043, kNone, ""},       {"Fe", 26, 55.845, kNone, ""},
    {"Co", 27, 58.933194, kNone, ""},       {"Ni", 28, 58.6934, 1.63, kBondi},
    {"Cu", 29, 63.546, 1.40, kBondi},       {"Zn", 30, 65.38, 1.39, kBondi},
    {"Ga", 31, 69.723, 1.87, kBondi},       {"Ge", 32, 72.630, 2.11, kMantina},
    {"As", 33, 74.921595, 1.85, kBondi},    {"Se", 34, 78.971, 1.90, kBondi},
    {"Br", 35, 79.904, 1.85, kBondi},       {"Kr", 36, 83.798, 2.02, kBondi},
    {"Rb", 37, 85.4678, 3.03, kMantina},    {"Sr", 38, 87.62, 2.49, kMantina},
    {"Y", 39, 88.905838, kNone, ""},        {"Zr", 40, 91.222, kNone, ""},
    {"Nb", 41, 92.90637, kNone, ""},        {"Mo", 42, 95.95, kNone, ""},
    {"Ru", 44, 101.07, kNone, ""},          {"Rh", 45, 102.90549, kNone, ""},
    {"Pd", 46, 106.42, 1.63, kBondi},       {"Ag", 47, 107.8682, 1.72, kBondi},
    {"Cd", 48, 112.414, 1.58, kBondi},      {"In", 49, 114.818, 1.93, kBondi},
    {"Sn", 50, 118.710, 2.17, kBondi},      {"Sb", 51, 121.760, 2.06, kMantina},
    {"Te", 52, 127.60, 2.06, kBondi},       {"I", 53, 126.90447, 1.98, kBondi},
    {"Xe", 54, 131.293, 2.16, kBondi},      {"Cs", 55, 132.90545196, 3.43, kMantina},
    {"Ba", 56, 137.327, 2.68, kMantina},    {"La", 57, 138.90547, kNone, ""},
    {"Ce", 58, 140.116, kNone, ""},         {"Pr", 59, 140.90766, kNone, ""},
    {"Nd", 60, 144.242, kNone, ""},         {"Sm", 62, 150.36, kNone, ""},
    {"Eu", 63, 151.964, kNone, ""},         {"Gd", 64, 157.249, kNone, ""},
    {"Tb", 65, 158.925354, kNone, ""},      {"Dy", 66, 162.500, kNone, ""},
    {"Ho", 67, 164.930329, kNone, ""},      {"Er", 68, 167.259, kNone, ""},
    {"Tm", 69, 168.934219, kNone, ""},      {"Yb", 70, 173.045, kNone, ""},
    {"Lu", 71, 174.9668, kNone, ""},        {"Hf", 72, 178.486, kNone, ""},
    {"Ta", 73, 180.94788, kNone, ""},       {"W", 74, 183.84, kNone, ""},
    {"Re", 75, 186.207, kNone, ""},         {"Os", 76, 190.23, kNone, ""},
    {"Ir", 77, 192.217, kNone, ""},         {"Pt", 78, 195.084, 1.72, kBondi},
    {"Au", 79, 196.966570, 1.66, kBondi},   {"Hg", 80, 200.592, 1.55, kBondi},
    {"Tl", 81, 204.38, 1.96, kBondi},       {"Pb", 82, 207.2, 2.02, kBondi},
    {"Bi", 83, 208.98040, 2.07, kMantina},  {"Th", 90, 232.0377, kNone, ""},
    {"Pa", 91, 231.03588, kNone, ""},       {"U", 92, 238.02891, 1.86, kBondi},
};

bool sameSymbol(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for negative values other than EOF, which a
    // plain char can hold for non-ASCII bytes.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

const Element* elementsBegin() { return std::begin(kElements); }
const Element* elementsEnd() { return std::end(kElements); }

const Element* findElement(std::string_view symbol) {
  for (const Element& element : kElements) {
    if (sameSymbol(symbol, element.symbol)) return &element;
  }
  return nullptr;
}

const Element* elementByMass(double mass) {
  if (!std::isfinite(mass)) return nullptr;
  for (const Element& element : kElements) {
    // Both tests are needed: 34.6 and chlorine's 35.45 both round to 35 but lie 0.85 apart, while
    // 35.6 lies within 0.15 of it but rounds to 36. When several elements fit, the first in the
    // table wins: 59 fits both Co (58.933194) and Ni (58.6934) and gives Co.
    if (std::round(element.weight) == std::round(mass) && std::fabs(element.weight - mass) < 0.5) {
      return &element;
    }
  }
  return nullptr;
}

double radiusFor(const Element& element, const RadiusTable& overrides) {
  // The key is the table's spelling and the map compares case-sensitively, so an entry stored
  // under "CL" would not be found for "Cl".
  const auto found = overrides.find(element.symbol);
  return found != overrides.end() ? found->second : element.radius;
}

RadiusTable readRadiusTable(const std::string& path) {
  std::ifstream in(path);
  // Line number 0 goes with errors that concern the file as a whole, here and for an empty table.
  if (!in) failAt(path, 0, "cannot open the radius table");
  RadiusTable table;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counted before blank and comment lines are skipped, so messages give the line's true place
    // in the file.
    ++number;
    const auto fields = splitFields(stripComment(line));
    if (fields.empty()) continue;
    if (fields.size() != 2) failAt(path, number, "expected 'element radius', found " + std::to_string(fields.size()) + " fields");
    const Element* element = findElement(fields[0]);
    // element is dereferenced further down, so this relies on failAt not returning.
    if (element == nullptr) failAt(path, number, "unknown element '" + std::string(fields[0]) + "'");
    const double radius = parseNumber(fields[1], path, number, "radius");
    // Written as a negated comparison so that NaN is rejected too, since NaN > 0.0 is false;
    // isfinite then catches infinity.
    if (!(radius > 0.0) || !std::isfinite(radius)) failAt(path, number, "radius must be a positive finite number");
    // Different spellings share one key, and a repeat overwrites: "Cl 1.75" followed by "CL 1.80"
    // leaves 1.80 under "Cl".
    table[element->symbol] = radius;
  }
  // getline stops the loop at the end of the file and on a read failure alike; bad() tells them
  // apart, so a partly read table is not returned.
  if (in.bad()) failAt(path, number, "read error");
  // A file with only comments or blank lines gets this far without an error and is refused here.
  if (table.empty()) failAt(path, 0, "the radius table holds no entries");
  return table;
}

}  // namespace qt::io
