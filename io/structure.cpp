#include "io/structure.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "io/elements.h"
#include "io/input_error.h"
#include "io/text.h"

namespace qt::io {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kBohrInAngstrom = 0.529177210903;  // CODATA 2018

// Lines of a text with their 1-based numbers.
class Lines {
 public:
  explicit Lines(const std::string& text) : text_(text) {}
  bool next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    const std::size_t end = text_.find('\n', pos_);
    const std::size_t stop = end == std::string::npos ? text_.size() : end;
    line = std::string_view(text_).substr(pos_, stop - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = stop + 1;
    ++number_;
    return true;
  }
  int number() const { return number_; }

 private:
  const std::string& text_;
  std::size_t pos_ = 0;
  int number_ = 0;
};

bool isBlankLine(std::string_view line) { return splitFields(line).empty(); }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

double finiteValue(std::string_view field, const std::string& path, int line, const char* what) {
  const double value = parseNumber(field, path, line, what);
  if (!std::isfinite(value)) failAt(path, line, std::string(what) + " '" + std::string(field) + "' is not finite");
  return value;
}

// A charge entry: finite, or NaN for "no charge on this atom" (the kernel's convention).
double chargeValue(std::string_view field, const std::string& path, int line) {
  const double value = parseNumber(field, path, line, "charge");
  if (std::isinf(value)) failAt(path, line, "charge '" + std::string(field) + "' is not finite");
  return value;
}

double radiusValue(std::string_view field, const std::string& path, int line) {
  const double value = finiteValue(field, path, line, "radius");
  if (value < 0.0) failAt(path, line, "radius '" + std::string(field) + "' is negative");
  return value;
}

void readPosition(Atom& atom, std::string_view x, std::string_view y, std::string_view z,
                  const std::string& path, int line) {
  atom.x = finiteValue(x, path, line, "x coordinate");
  atom.y = finiteValue(y, path, line, "y coordinate");
  atom.z = finiteValue(z, path, line, "z coordinate");
}

void addAtom(CoordinateSet& set, Atom atom, const std::string& path) {
  if (set.atoms.size() >= kMaxAtoms) {
    failAt(path, atom.line, "more than " + std::to_string(kMaxAtoms) + " atoms in one structure");
  }
  if (set.atoms.empty()) set.firstLine = atom.line;
  set.atoms.push_back(std::move(atom));
}

const Element& knownElement(std::string_view symbol, const std::string& path, int line) {
  const Element* element = findElement(symbol);
  if (element == nullptr) failAt(path, line, "unknown element '" + std::string(symbol) + "'");
  return *element;
}

// The element an atom name stands for, PDB convention: the symbol is right-justified in the
// first two characters of the four-character name, so " CA " is carbon and "CA  " calcium.
std::string elementFromPdbName(std::string_view name4) {
  const std::string name(name4);
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) &&
      std::isalpha(static_cast<unsigned char>(name[1]))) {
    if (const Element* two = findElement(name.substr(0, 2)); two != nullptr && std::strlen(two->symbol) == 2) {
      return two->symbol;
    }
  }
  for (char c : name) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      const Element* one = findElement(std::string(1, c));
      return one != nullptr ? one->symbol : std::string();
    }
  }
  return {};
}

// The element of a PQR atom, whose name is not column-aligned: a single-atom residue named
// like its atom (NA/NA, CL/CL, ZN/ZN) is that element; any other name starts with its
// element's one-letter symbol (CA in a residue is carbon), after any leading digits.
std::string elementFromPqrName(std::string_view name, std::string_view residue) {
  if (lower(name) == lower(residue)) {
    if (const Element* whole = findElement(name); whole != nullptr) return whole->symbol;
  }
  for (char c : name) {
    if (std::isdigit(static_cast<unsigned char>(c))) continue;
    const Element* one = findElement(std::string(1, c));
    return one != nullptr ? one->symbol : std::string();
  }
  return {};
}

// PDB formal charge, columns 79-80: "1+", "2-" (also accepted: "+1", "-2").
double pdbCharge(std::string_view field, const std::string& path, int line) {
  if (field.empty()) return kNaN;
  if (field.size() == 2) {
    const char a = field[0], b = field[1];
    if (std::isdigit(static_cast<unsigned char>(a)) && (b == '+' || b == '-')) return (b == '-' ? -1.0 : 1.0) * (a - '0');
    if (std::isdigit(static_cast<unsigned char>(b)) && (a == '+' || a == '-')) return (a == '-' ? -1.0 : 1.0) * (b - '0');
  }
  failAt(path, line, "charge field '" + std::string(field) + "' (columns 79-80) is not of the form 1+ or 2-");
}

void finishCharges(Structure& structure) {
  structure.hasCharges = false;
  for (const CoordinateSet& set : structure.sets) {
    for (const Atom& atom : set.atoms) {
      if (!std::isnan(atom.charge)) structure.hasCharges = true;
    }
  }
}

}  // namespace

const char* formatName(Format format) {
  switch (format) {
    case Format::Xyz: return "xyz";
    case Format::Pdb: return "pdb";
    case Format::Pqr: return "pqr";
    case Format::Mfj: return "mfj";
    case Format::Table: return "table";
  }
  return "table";
}

Format parseFormat(const std::string& name) {
  for (Format f : {Format::Xyz, Format::Pdb, Format::Pqr, Format::Mfj, Format::Table}) {
    if (lower(name) == formatName(f)) return f;
  }
  throw InputError("unknown format '" + name + "' (expected xyz, pdb, pqr, mfj or table)");
}

Format formatFromPath(const std::string& path) {
  const std::size_t dot = path.find_last_of('.');
  const std::size_t slash = path.find_last_of('/');
  const std::string ext = (dot == std::string::npos || (slash != std::string::npos && dot < slash))
                              ? std::string()
                              : lower(std::string_view(path).substr(dot + 1));
  if (ext == "xyz") return Format::Xyz;
  if (ext == "pdb" || ext == "ent") return Format::Pdb;
  if (ext == "pqr") return Format::Pqr;
  if (ext == "mfj") return Format::Mfj;
  if (ext == "table" || ext == "txt" || ext == "dat") return Format::Table;
  failAt(path, 0, "cannot tell the format from the extension '" + ext +
                      "' (use .xyz, .pdb, .pqr, .mfj, .table, or --format)");
}

// ---- xyz: count line, comment line, then "element x y z [charge]" ----------------------
Structure parseXyz(const std::string& text, const std::string& path) {
  Structure s{path, Format::Xyz, {}, false, false, false};
  Lines lines(text);
  std::string_view line;
  if (!lines.next(line) || isBlankLine(line)) {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) failAt(path, 0, "the file is empty");
    failAt(path, 1, "the first line must hold the number of atoms");
  }
  const auto countFields = splitFields(line);
  if (countFields.size() != 1) failAt(path, 1, "the first line must hold the number of atoms");
  const long long count = parseCount(countFields[0], path, 1, "atom count");
  if (count == 0) failAt(path, 1, "the atom count is 0");
  if (count > static_cast<long long>(kMaxAtoms)) {
    failAt(path, 1, "more than " + std::to_string(kMaxAtoms) + " atoms in one structure");
  }
  if (!lines.next(line)) failAt(path, 1, "the comment line and the atoms are missing");
  CoordinateSet set;
  int columns = 0;
  while (static_cast<long long>(set.atoms.size()) < count) {
    if (!lines.next(line)) {
      failAt(path, lines.number(), "the file ends after " + std::to_string(set.atoms.size()) + " of the " +
                                       std::to_string(count) + " atoms the first line announces");
    }
    const int n = lines.number();
    const auto f = splitFields(line);
    if (f.size() != 4 && f.size() != 5) {
      failAt(path, n, "expected 'element x y z [charge]', found " + std::to_string(f.size()) + " fields");
    }
    if (columns == 0) columns = static_cast<int>(f.size());
    if (static_cast<int>(f.size()) != columns) {
      failAt(path, n, "the charge column must be given for every atom or for none");
    }
    Atom atom{knownElement(f[0], path, n).symbol, std::string(f[0]), 0, 0, 0, kNaN, kNaN, n};
    readPosition(atom, f[1], f[2], f[3], path, n);
    if (f.size() == 5) atom.charge = chargeValue(f[4], path, n);
    addAtom(set, std::move(atom), path);
  }
  while (lines.next(line)) {
    if (!isBlankLine(line)) {
      failAt(path, lines.number(), "unexpected text after the " + std::to_string(count) +
                                       " atoms the first line announces");
    }
  }
  s.sets.push_back(std::move(set));
  s.hasCharges = columns == 5;
  return s;
}

// ---- pdb: fixed columns of ATOM/HETATM records; MODEL/ENDMDL separate models ----------
Structure parsePdb(const std::string& text, const std::string& path) {
  Structure s{path, Format::Pdb, {}, false, false, false};
  Lines lines(text);
  std::string_view line;
  CoordinateSet current;
  bool inModel = false;
  bool anyText = false;
  while (lines.next(line)) {
    const int n = lines.number();
    if (!isBlankLine(line)) anyText = true;
    const std::string_view record = line.substr(0, std::min<std::size_t>(6, line.size()));
    if (record.starts_with("MODEL")) {
      if (!current.atoms.empty()) s.sets.push_back(std::move(current));
      current = CoordinateSet{};
      inModel = true;
      continue;
    }
    if (record.starts_with("ENDMDL")) {
      if (!inModel) failAt(path, n, "ENDMDL without MODEL");
      s.sets.push_back(std::move(current));
      current = CoordinateSet{};
      inModel = false;
      continue;
    }
    if (record == "END" || record.starts_with("END ")) break;
    if (!(record == "ATOM  " || record == "ATOM" || record == "HETATM")) continue;
    if (line.size() < 54) failAt(path, n, "ATOM/HETATM record shorter than the 54 columns of x, y, z");
    const std::string_view altLoc = columnField(line, 16, 1);
    if (!altLoc.empty() && altLoc != "A") continue;  // keep one of alternate positions
    const std::string_view name = line.substr(12, 4);
    Atom atom{"", std::string(columnField(line, 12, 4)), 0, 0, 0, kNaN, kNaN, n};
    readPosition(atom, columnField(line, 30, 8), columnField(line, 38, 8), columnField(line, 46, 8), path, n);
    const std::string_view symbol = columnField(line, 76, 2);
    atom.element = symbol.empty() ? elementFromPdbName(name) : knownElement(symbol, path, n).symbol;
    atom.charge = pdbCharge(columnField(line, 78, 2), path, n);
    addAtom(current, std::move(atom), path);
  }
  if (inModel) failAt(path, lines.number(), "MODEL without ENDMDL");
  if (!current.atoms.empty()) s.sets.push_back(std::move(current));
  s.sets.erase(std::remove_if(s.sets.begin(), s.sets.end(), [](const CoordinateSet& c) { return c.atoms.empty(); }),
               s.sets.end());
  if (s.sets.empty()) failAt(path, 0, anyText ? "no ATOM or HETATM records" : "the file is empty");
  finishCharges(s);
  return s;
}

// ---- pqr: whitespace-separated ATOM/HETATM records ending in x y z charge radius -------
Structure parsePqr(const std::string& text, const std::string& path) {
  Structure s{path, Format::Pqr, {}, true, true, false};
  Lines lines(text);
  std::string_view line;
  CoordinateSet set;
  bool anyText = false;
  while (lines.next(line)) {
    const int n = lines.number();
    const auto f = splitFields(line);
    if (f.empty()) continue;
    anyText = true;
    if (f[0] == "END") break;
    if (f[0] != "ATOM" && f[0] != "HETATM") continue;
    if (f.size() < 10) {
      failAt(path, n, "expected 'ATOM serial name residue [chain] number x y z charge radius', found " +
                          std::to_string(f.size()) + " fields");
    }
    const std::size_t k = f.size() - 5;
    Atom atom{elementFromPqrName(f[2], f[3]), std::string(f[2]), 0, 0, 0, kNaN, kNaN, n};
    readPosition(atom, f[k], f[k + 1], f[k + 2], path, n);
    atom.charge = chargeValue(f[k + 3], path, n);
    atom.radius = radiusValue(f[k + 4], path, n);
    addAtom(set, std::move(atom), path);
  }
  if (set.atoms.empty()) failAt(path, 0, anyText ? "no ATOM or HETATM records" : "the file is empty");
  s.sets.push_back(std::move(set));
  return s;
}

// ---- mfj (MOBCAL): title, set count, atom count, units, charge mode, coordinate factor,
// then per set one row "x y z mass [charge]" per atom; sets may be separated by lines that
// are not coordinate rows.
Structure parseMfj(const std::string& text, const std::string& path) {
  Structure s{path, Format::Mfj, {}, false, false, false};
  Lines lines(text);
  std::string_view line;
  const auto header = [&](const char* what) {
    if (!lines.next(line)) {
      if (lines.number() == 0 || text.find_first_not_of(" \t\r\n") == std::string::npos) failAt(path, 0, "the file is empty");
      failAt(path, lines.number(), std::string("the file ends before the ") + what + " line");
    }
    return splitFields(line);
  };
  header("title");
  auto f = header("set count");
  if (f.empty()) failAt(path, lines.number(), "expected the number of coordinate sets");
  const long long setCount = parseCount(f[0], path, lines.number(), "number of coordinate sets");
  if (setCount == 0) failAt(path, lines.number(), "the number of coordinate sets is 0");
  f = header("atom count");
  if (f.empty()) failAt(path, lines.number(), "expected the number of atoms");
  const long long atomCount = parseCount(f[0], path, lines.number(), "number of atoms");
  if (atomCount == 0) failAt(path, lines.number(), "the number of atoms is 0");
  if (atomCount > static_cast<long long>(kMaxAtoms)) {
    failAt(path, lines.number(), "more than " + std::to_string(kMaxAtoms) + " atoms in one structure");
  }
  f = header("units");
  const std::string units = f.empty() ? std::string() : lower(f[0]);
  if (units != "ang" && units != "au") failAt(path, lines.number(), "units must be 'ang' or 'au'");
  const double lengthFactor = units == "au" ? kBohrInAngstrom : 1.0;
  f = header("charge mode");
  const std::string mode = f.empty() ? std::string() : lower(f[0]);
  if (mode != "calc" && mode != "equal" && mode != "none") {
    failAt(path, lines.number(), "charge mode must be 'calc', 'equal' or 'none'");
  }
  f = header("correction factor");
  if (f.empty()) failAt(path, lines.number(), "expected the coordinate correction factor");
  const double factor = finiteValue(f[0], path, lines.number(), "correction factor");
  const std::size_t need = mode == "calc" ? 5 : 4;

  for (long long setIndex = 0; setIndex < setCount; ++setIndex) {
    CoordinateSet set;
    while (static_cast<long long>(set.atoms.size()) < atomCount) {
      if (!lines.next(line)) {
        failAt(path, lines.number(), "the file ends in coordinate set " + std::to_string(setIndex + 1) + " after " +
                                         std::to_string(set.atoms.size()) + " of " + std::to_string(atomCount) +
                                         " atoms");
      }
      const int n = lines.number();
      f = splitFields(line);
      // Lines between sets (blank, or a label with fewer than four fields) are skipped.
      if (set.atoms.empty() && setIndex > 0 && f.size() < 4) continue;
      if (f.size() < need) {
        failAt(path, n, std::string("expected 'x y z mass") + (need == 5 ? " charge'" : "'") + ", found " +
                            std::to_string(f.size()) + " fields");
      }
      Atom atom{"", std::string(f[3]), 0, 0, 0, kNaN, kNaN, n};
      readPosition(atom, f[0], f[1], f[2], path, n);
      atom.x *= lengthFactor * factor;
      atom.y *= lengthFactor * factor;
      atom.z *= lengthFactor * factor;
      const double mass = finiteValue(f[3], path, n, "mass");
      const Element* element = elementByMass(mass);
      if (element == nullptr) failAt(path, n, "no element has the mass '" + std::string(f[3]) + "'");
      atom.element = element->symbol;
      if (mode == "calc") atom.charge = chargeValue(f[4], path, n);
      addAtom(set, std::move(atom), path);
    }
    s.sets.push_back(std::move(set));
  }
  while (lines.next(line)) {
    if (!isBlankLine(line)) {
      failAt(path, lines.number(), "unexpected text after the " + std::to_string(setCount) + " coordinate set(s)");
    }
  }
  s.hasCharges = mode == "calc";
  s.equalCharges = mode == "equal";
  return s;
}

// ---- table: "x y z radius [charge]", '#' comments --------------------------------------
Structure parseTable(const std::string& text, const std::string& path) {
  Structure s{path, Format::Table, {}, true, false, false};
  Lines lines(text);
  std::string_view line;
  CoordinateSet set;
  std::size_t columns = 0;
  while (lines.next(line)) {
    const int n = lines.number();
    const auto f = splitFields(stripComment(line));
    if (f.empty()) continue;
    if (f.size() != 4 && f.size() != 5) {
      failAt(path, n, "expected 'x y z radius [charge]', found " + std::to_string(f.size()) + " fields");
    }
    if (columns == 0) columns = f.size();
    if (f.size() != columns) failAt(path, n, "the charge column must be given for every atom or for none");
    Atom atom{"", "", 0, 0, 0, kNaN, kNaN, n};
    readPosition(atom, f[0], f[1], f[2], path, n);
    atom.radius = radiusValue(f[3], path, n);
    if (f.size() == 5) atom.charge = chargeValue(f[4], path, n);
    addAtom(set, std::move(atom), path);
  }
  if (set.atoms.empty()) {
    failAt(path, 0, text.find_first_not_of(" \t\r\n") == std::string::npos ? "the file is empty"
                                                                            : "the file holds no atoms");
  }
  s.sets.push_back(std::move(set));
  s.hasCharges = columns == 5;
  return s;
}

Structure readStructure(const std::string& path, Format format) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) failAt(path, 0, "is a directory, not a structure file");
  std::ifstream in(path, std::ios::binary);
  if (!in) failAt(path, 0, "cannot open the file");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) failAt(path, 0, "read error");
  const std::string text = buffer.str();
  switch (format) {
    case Format::Xyz: return parseXyz(text, path);
    case Format::Pdb: return parsePdb(text, path);
    case Format::Pqr: return parsePqr(text, path);
    case Format::Mfj: return parseMfj(text, path);
    case Format::Table: return parseTable(text, path);
  }
  return parseTable(text, path);
}

}  // namespace qt::io
