/*
 * Turns the text of a structure file into a Structure: readStructure loads the file through
 * readText, then hands the text to the parser for the given Format. The xyz, pqr, mfj and table
 * parsers share one path: checkText refuses stray carriage returns, Lines hands out one line at a
 * time, makeAtom and addAtom fill a CoordinateSet, and finish numbers the sets and settles their
 * charge kind. Bad input ends in failAt, which throws InputError, so a caller never receives a
 * half-filled Structure. Fields are views, so whatever an atom keeps is copied into its own
 * string.
 */
#include "io/structure.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>

#include "io/elements.h"
#include "io/input_error.h"
#include "io/reader_util.h"
#include "io/text.h"

namespace qt::io {

namespace {

constexpr double kBohrInAngstrom = 0.529177210903;  // CODATA 2018

bool isBlankLine(std::string_view line) { return splitFields(line).empty(); }

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because tolower is undefined for the negative values a
  // plain char may hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The finiteness test is a separate step because parseNumber lets 'nan' and 'inf' through as
// numbers.
double finiteValue(std::string_view field, const std::string& path, int line, const char* what) {
  const double value = parseNumber(field, path, line, what);
  if (!std::isfinite(value)) failAt(path, line, std::string(what) + " '" + std::string(field) + "' is not finite");
  return value;
}

// A charge entry: finite, or NaN for "no charge on this atom" (the kernel's convention).
double chargeValue(std::string_view field, const std::string& path, int line) {
  const double value = parseNumber(field, path, line, "charge");
  // This tests isinf and not isfinite, so that a field 'nan' passes as an atom without charge.
  if (std::isinf(value)) failAt(path, line, "charge '" + std::string(field) + "' is not finite");
  return value;
}

// Zero is a legal radius. NaN would slip past the sign test, since it compares false with 0.0, so
// finiteValue has to refuse it first.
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

// The dereference is reached only with a non-null pointer, because failAt throws on both of its
// paths.
const Element& knownElement(std::string_view symbol, const std::string& path, int line) {
  const Element* element = findElement(symbol);
  if (element == nullptr) failAt(path, line, "unknown element '" + std::string(symbol) + "'");
  return *element;
}

// The element of a PQR atom, whose name is not column-aligned: a single-atom residue named
// like its atom (NA/NA, CL/CL, ZN/ZN) is that element; any other name starts with its
// element's one-letter symbol (CA in a residue is carbon, HG12 hydrogen), after any
// leading digits.
std::string elementFromPqrName(std::string_view name, std::string_view residue) {
  if (lower(name) == lower(residue)) {
    // When the table has no element of this name, control falls through to the one-letter rule
    // below.
    if (const Element* whole = findElement(name); whole != nullptr) return whole->symbol;
  }
  // The first character that is not a digit decides: '1HB2' skips the 1 and looks up H. An unknown
  // letter, or a name made of digits alone, gives an empty string and not an error.
  for (char c : name) {
    if (std::isdigit(static_cast<unsigned char>(c))) continue;
    const Element* one = findElement(std::string(1, c));
    return one != nullptr ? one->symbol : std::string();
  }
  return {};
}

}  // namespace

// ---- shared by the readers (io/reader_util.h) ----------------------------------------------
Lines::Lines(const std::string& text) : text_(text) {
  if (text_.compare(0, 3, kUtf8Bom) == 0) pos_ = 3;  // a byte-order mark is not text
}

// Gives the line without its '\n' and without one '\r' before it, so LF and CRLF files read alike.
// A last line with no newline is still delivered, and a final newline adds no empty line: "a\nb\n"
// gives a and b, then pos_ is 4, the size, and the next call returns false.
bool Lines::next(std::string_view& line) {
  if (pos_ >= text_.size()) return false;
  const std::size_t end = text_.find('\n', pos_);
  const std::size_t stop = end == std::string::npos ? text_.size() : end;
  line = std::string_view(text_).substr(pos_, stop - pos_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // On a last line without a newline this moves pos_ one past the size, which is why the test at
  // the top uses >=.
  pos_ = stop + 1;
  // The count stays put when next returns false, so a message about a file that ends too early
  // names the last line read.
  ++number_;
  return true;
}

void checkText(const std::string& text, const std::string& path) {
  // A carriage return alone ends lines in files from old Mac editors: the whole file would
  // be one line, and every message about it misleading.
  for (std::size_t i = text.find('\r'); i != std::string::npos; i = text.find('\r', i + 1)) {
    // A '\r' as the very last byte is let through as well; Lines::next strips it like one before
    // '\n'.
    if (i + 1 < text.size() && text[i + 1] != '\n') {
      const int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(i), '\n'));
      failAt(path, line, "CR line ends (a carriage return without a line feed): convert the file to LF line ends");
    }
  }
}

// Atom has no default for radius and charge, so they would be indeterminate if not set here. NaN
// marks them as not given until a parser fills them in.
Atom makeAtom(std::string element, std::string label, int line) {
  Atom atom;
  atom.element = std::move(element);
  atom.label = std::move(label);
  atom.radius = kNaN;
  atom.charge = kNaN;
  atom.line = line;
  return atom;
}

Structure newStructure(const std::string& path, Format format, bool hasRadii) {
  Structure s;
  s.path = path;
  s.format = format;
  s.hasRadii = hasRadii;
  return s;
}

// The limit is tested before the push, so a set of exactly kMaxAtoms is accepted and the atom
// after that is refused with its own line.
void addAtom(CoordinateSet& set, Atom atom, const std::string& path) {
  if (set.atoms.size() >= kMaxAtoms) {
    failAt(path, atom.line, "more than " + std::to_string(kMaxAtoms) + " atoms in one structure");
  }
  // This must come before the push: the empty set is what identifies the first atom, and atom is
  // moved from afterwards.
  if (set.atoms.empty()) set.firstLine = atom.line;
  set.atoms.push_back(std::move(atom));
}

// Sets still numbered 0 get their position, while numbers already present are kept: 0, 7, 0
// becomes 1, 7, 3. A kind other than None replaces the kind of every set, and None leaves them as
// they are. hasCharges is only ever switched on here, and Equal does not switch it on, because it
// brings no per-atom values.
Structure& finish(Structure& s, ChargeKind kind) {
  int number = 0;
  for (CoordinateSet& set : s.sets) {
    ++number;
    if (set.number == 0) set.number = number;
    if (kind != ChargeKind::None) set.charges = kind;
    if (set.charges == ChargeKind::Partial || set.charges == ChargeKind::Formal) s.hasCharges = true;
  }
  return s;
}

std::string countAtoms(std::size_t n) { return std::to_string(n) + (n == 1 ? " atom" : " atoms"); }

// Adds at most one note, for the first set whose size differs from that of the front set. The note
// quotes set numbers, so finish has to run first.
void noteDifferentAtomCounts(Structure& s) {
  if (s.sets.size() < 2) return;
  for (const CoordinateSet& set : s.sets) {
    if (set.atoms.size() != s.sets.front().atoms.size()) {
      s.notes.push_back("the " + s.setKind + "s have different atom counts (" + s.setKind + " " +
                        std::to_string(s.sets.front().number) + ": " + countAtoms(s.sets.front().atoms.size()) + ", " +
                        s.setKind + " " + std::to_string(set.number) + ": " + countAtoms(set.atoms.size()) +
                        "): each is computed as its own ion");
      return;
    }
  }
}

const char* formatName(Format format) {
  switch (format) {
    case Format::Xyz: return "xyz";
    case Format::Pdb: return "pdb";
    case Format::Pqr: return "pqr";
    case Format::Mfj: return "mfj";
    case Format::Table: return "table";
    case Format::Cif: return "cif";
    case Format::Sdf: return "sdf";
    case Format::Mol2: return "mol2";
  }
  // Reached only for a value outside the enum. The switch has no default, so a compiler that
  // checks enum switches can point out a Format without a case.
  return "table";
}

const char* chargeKindName(ChargeKind kind) {
  switch (kind) {
    case ChargeKind::None: return "none";
    case ChargeKind::Partial: return "partial charges";
    case ChargeKind::Formal: return "formal charges";
    case ChargeKind::Equal: return "spread equally";
  }
  return "none";
}

Format parseFormat(const std::string& name) {
  // Comparing with formatName keeps the two functions inverse to each other. A new Format has to
  // be added to this list too, and its name must be lower case, since only the input is lowered.
  for (Format f : {Format::Xyz, Format::Pdb, Format::Pqr, Format::Mfj, Format::Table, Format::Cif, Format::Sdf, Format::Mol2}) {
    if (lower(name) == formatName(f)) return f;
  }
  if (lower(name) == "mmcif") return Format::Cif;
  if (lower(name) == "mol") return Format::Sdf;
  throw InputError("unknown format '" + name + "' (expected xyz, pdb, pqr, mfj, table, cif, sdf or mol2)");
}

Format formatFromPath(const std::string& path) {
  const std::size_t dot = path.find_last_of('.');
  const std::size_t slash = path.find_last_of('/');
  // A dot before the last slash belongs to a directory: in 'run.1/ions' the dot is at 3 and the
  // slash at 5, so the extension is empty and the path is refused. Only the last dot counts, and
  // case does not matter.
  const std::string ext = (dot == std::string::npos || (slash != std::string::npos && dot < slash))
                              ? std::string()
                              : lower(std::string_view(path).substr(dot + 1));
  if (ext == "xyz") return Format::Xyz;
  if (ext == "pdb" || ext == "ent") return Format::Pdb;
  if (ext == "pqr") return Format::Pqr;
  if (ext == "mfj") return Format::Mfj;
  if (ext == "table" || ext == "txt" || ext == "dat") return Format::Table;
  if (ext == "cif" || ext == "mmcif") return Format::Cif;
  if (ext == "sdf" || ext == "sd" || ext == "mol") return Format::Sdf;
  if (ext == "mol2") return Format::Mol2;
  failAt(path, 0, "cannot tell the format from the extension '" + ext +
                      "' (use .xyz, .pdb, .pqr, .mfj, .table, .cif, .sdf, .mol, .mol2, or --format)");
}

// The first match wins if a number occurs twice. The pointer leads into structure.sets, so it is
// valid only while the structure lives and its sets are not changed.
const CoordinateSet* findSet(const Structure& structure, int number) {
  for (const CoordinateSet& set : structure.sets) {
    if (set.number == number) return &set;
  }
  return nullptr;
}

// ---- xyz: frames of count line, comment line, then "element x y z [charge]" -----------
// A multi-frame file (a trajectory, a conformer search) gives one set per frame.
Structure parseXyz(const std::string& text, const std::string& path) {
  checkText(text, path);
  Structure s = newStructure(path, Format::Xyz, false);
  s.setKind = "frame";
  Lines lines(text);
  std::string_view line;
  // The count must stand on the very first line; blank lines are skipped only between frames.
  if (!lines.next(line) || isBlankLine(line)) {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos || text == kUtf8Bom) failAt(path, 0, "the file is empty");
    failAt(path, 1, "the first line must hold the number of atoms");
  }
  // Set to 4 or 5 by the first atom and kept for all frames, so a charge column in one frame and
  // not in another is refused.
  int columns = 0;
  int countLine = 1;
  while (true) {
    const auto countFields = splitFields(line);
    if (countLine == 1 && countFields.size() != 1) failAt(path, 1, "the first line must hold the number of atoms");
    const long long count = parseCount(countFields[0], path, countLine, "atom count");
    if (count == 0) failAt(path, countLine, "the atom count is 0");
    if (count > static_cast<long long>(kMaxAtoms)) {
      failAt(path, countLine, "more than " + std::to_string(kMaxAtoms) + " atoms in one structure");
    }
    if (!lines.next(line)) failAt(path, countLine, "the comment line and the atoms are missing");
    CoordinateSet set;
    // The comment line is taken whole, even when blank, because it is identified by its position
    // alone.
    set.name = std::string(line);
    while (static_cast<long long>(set.atoms.size()) < count) {
      if (!lines.next(line)) {
        failAt(path, lines.number(), "the file ends after " + std::to_string(set.atoms.size()) + " of the " +
                                         std::to_string(count) + " atoms " +
                                         (countLine == 1 ? std::string("the first line") : "line " + std::to_string(countLine)) +
                                         " announces");
      }
      const int n = lines.number();
      const auto f = splitFields(line);
      // A blank line inside a frame has 0 fields and fails here; it is not skipped.
      if (f.size() != 4 && f.size() != 5) {
        failAt(path, n, "expected 'element x y z [charge]', found " + std::to_string(f.size()) + " fields");
      }
      if (columns == 0) columns = static_cast<int>(f.size());
      if (static_cast<int>(f.size()) != columns) {
        failAt(path, n, "the charge column must be given for every atom or for none");
      }
      // The element gets the spelling of the element table, while the label keeps the field as the
      // file wrote it.
      Atom atom = makeAtom(knownElement(f[0], path, n).symbol, std::string(f[0]), n);
      readPosition(atom, f[1], f[2], f[3], path, n);
      if (f.size() == 5) atom.charge = chargeValue(f[4], path, n);
      addAtom(set, std::move(atom), path);
    }
    s.sets.push_back(std::move(set));
    // The next frame's count line, after any blank lines; anything else is an error.
    const std::size_t announced = static_cast<std::size_t>(count);
    const int announcedBy = countLine;
    bool more = false;
    while (lines.next(line)) {
      if (isBlankLine(line)) continue;
      const auto f = splitFields(line);
      // Digits are checked here so that a surplus atom row, such as 'C 0 0 0' after a count that
      // is too small, is reported as unexpected text and not as a bad count.
      if (f.size() != 1 || f[0].find_first_not_of("0123456789") != std::string_view::npos) {
        failAt(path, lines.number(), "unexpected text after the " + std::to_string(announced) + " atoms " +
                                         (announcedBy == 1 ? std::string("the first line") : "line " + std::to_string(announcedBy)) +
                                         " announces");
      }
      more = true;
      // line still holds this count line when the loop starts again, so the next round splits it
      // without reading on.
      countLine = lines.number();
      break;
    }
    if (!more) break;
  }
  s.hasCharges = columns == 5;
  // finish comes first because the note below quotes the set numbers it assigns.
  finish(s, s.hasCharges ? ChargeKind::Partial : ChargeKind::None);
  noteDifferentAtomCounts(s);
  return s;
}

// ---- pqr: ATOM/HETATM records ending in x y z charge radius [element] ------------------
// Fields are whitespace-separated (the chain identifier is optional); a trailing element
// symbol (Open Babel) is read as the element. Where big coordinates run together
// ("68.227-100.558", pdb2pqr's fixed columns), x y z are read from PDB columns 31-54.
namespace {

// Asks parseNumber itself, so this test and the later reading cannot disagree; 'nan' and 'inf'
// therefore count as numbers. The message is thrown away, hence the empty arguments.
bool isNumber(std::string_view field) {
  try {
    parseNumber(field, "", 0, "");
    return true;
  } catch (const InputError&) {
    return false;
  }
}

// Judges the shape only, one or two letters; whether such an element exists is left to
// knownElement.
bool isSymbol(std::string_view field) {
  return !field.empty() && field.size() <= 2 &&
         std::all_of(field.begin(), field.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

// Gathers the ATOM and HETATM records up to END into a single set and skips lines with another
// first field. Each record is tried as whitespace fields, then as fixed columns; when neither
// fits, it is refused with a message naming the field at fault.
Structure parsePqr(const std::string& text, const std::string& path) {
  checkText(text, path);
  Structure s = newStructure(path, Format::Pqr, true);
  Lines lines(text);
  std::string_view line;
  CoordinateSet set;
  bool anyText = false;
  bool guessed = false;
  while (lines.next(line)) {
    const int n = lines.number();
    auto f = splitFields(line);
    if (f.empty()) continue;
    anyText = true;
    if (f[0] == "END") break;
    if (f[0] != "ATOM" && f[0] != "HETATM") continue;
    std::string element;
    // Eleven fields are the ten of a record without chain plus the symbol. Removing the symbol
    // puts the five numbers back at the end, where the next test expects them.
    if (f.size() >= 11 && isSymbol(f.back()) && !isNumber(f.back())) {
      element = knownElement(f.back(), path, n).symbol;
      f.pop_back();
    }
    Atom atom = makeAtom("", "", n);
    // Run-together coordinates such as '68.227-100.558' are not a number, so a line holding them
    // fails this test and goes on to the column form.
    const bool whitespaceForm =
        f.size() >= 10 && std::all_of(f.end() - 5, f.end(), [](std::string_view v) { return isNumber(v); });
    if (whitespaceForm) {
      // k is the index of x. Ten fields give k = 5 with the residue number in f[4]; eleven give k
      // = 6 with the chain in f[4] and the number in f[5].
      const std::size_t k = f.size() - 5;
      atom.label = std::string(f[2]);
      atom.residue = std::string(f[3]);
      if (k >= 6) atom.chain = std::string(f[4]);
      // A residue field that is not a pure number, such as '52A', leaves residueNumber at 0 and is
      // no error.
      if (isNumber(f[k - 1])) atom.residueNumber = static_cast<int>(parseNumber(f[k - 1], path, n, "residue number"));
      readPosition(atom, f[k], f[k + 1], f[k + 2], path, n);
      atom.charge = chargeValue(f[k + 3], path, n);
      atom.radius = radiusValue(f[k + 4], path, n);
    } else {
      // Charge and radius are split by whitespace after column 54. The length test comes first
      // because substr throws when its start lies past the end.
      const auto rest = line.size() > 54 ? splitFields(line.substr(54)) : std::vector<std::string_view>{};
      // The offsets count from 0, so 30, 38 and 46 are columns 31, 39 and 47. Cut eight wide, '
      // 68.227-100.558' separates into 68.227 and -100.558. The test also guarantees that rest[0]
      // and rest[1] exist further down.
      const bool fixedForm = line.size() > 54 && (rest.size() == 2 || (rest.size() == 3 && isSymbol(rest[2]))) &&
                             isNumber(columnField(line, 30, 8)) && isNumber(columnField(line, 38, 8)) &&
                             isNumber(columnField(line, 46, 8));
      if (!fixedForm) {
        if (f.size() < 10) {
          failAt(path, n, "expected 'ATOM serial name residue [chain] number x y z charge radius', found " +
                              std::to_string(f.size()) + " fields");
        }
        const std::size_t k = f.size() - 5;  // the first of the last five that is not a number names the fault
        // With ten or more fields, whitespaceForm was false because one of these five is not a
        // number, so one of the three calls throws. The code after this block therefore runs only
        // for the fixed form.
        readPosition(atom, f[k], f[k + 1], f[k + 2], path, n);
        chargeValue(f[k + 3], path, n);
        radiusValue(f[k + 4], path, n);
      }
      // The names are read by column too, because neighbouring fields in such a line may touch and
      // shift the whitespace count.
      atom.label = std::string(columnField(line, 12, 4));
      atom.residue = std::string(columnField(line, 17, 3));
      atom.chain = std::string(columnField(line, 21, 1));
      if (isNumber(columnField(line, 22, 4))) atom.residueNumber = static_cast<int>(parseNumber(columnField(line, 22, 4), path, n, ""));
      readPosition(atom, columnField(line, 30, 8), columnField(line, 38, 8), columnField(line, 46, 8), path, n);
      atom.charge = chargeValue(rest[0], path, n);
      atom.radius = radiusValue(rest[1], path, n);
      // Needed when joined fields left the line with fewer than eleven, so that the symbol was not
      // taken off above.
      if (rest.size() == 3 && element.empty()) element = knownElement(rest[2], path, n).symbol;
    }
    if (element.empty()) {
      // The result may still be empty when the name gives no element. One atom that gets here
      // marks the whole set as guessed.
      element = elementFromPqrName(atom.label, atom.residue);
      guessed = true;
    }
    atom.element = element;
    addAtom(set, std::move(atom), path);
  }
  if (set.atoms.empty()) failAt(path, 0, anyText ? "no ATOM or HETATM records" : "the file is empty");
  set.elementsGuessed = guessed;
  s.sets.push_back(std::move(set));
  return finish(s, ChargeKind::Partial);
}

// ---- mfj (MOBCAL): title, set count, atom count, units, charge mode, coordinate factor,
// then per set one row "x y z mass [charge]" per atom; sets may be separated by lines that
// are not coordinate rows.
Structure parseMfj(const std::string& text, const std::string& path) {
  checkText(text, path);
  Structure s = newStructure(path, Format::Mfj, false);
  s.setKind = "conformer";
  Lines lines(text);
  std::string_view line;
  // Reads the next header line and returns its fields; what names the expected line if the file
  // ends first. A blank line gives an empty vector, so callers check f.empty() before they use
  // f[0].
  const auto header = [&](const char* what) {
    if (!lines.next(line)) {
      if (lines.number() == 0 || text.find_first_not_of(" \t\r\n") == std::string::npos) failAt(path, 0, "the file is empty");
      failAt(path, lines.number(), std::string("the file ends before the ") + what + " line");
    }
    return splitFields(line);
  };
  // The title is read only to move past it, and it may be blank.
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
  // This is a minimum: further fields are ignored, and so is a charge column when the mode is not
  // 'calc'.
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
      // The format has no atom names, so the mass as written serves as the label.
      Atom atom = makeAtom("", std::string(f[3]), n);
      readPosition(atom, f[0], f[1], f[2], path, n);
      // Both factors apply: in 'au' units with a correction factor of 0.5, an x of 2.0 becomes 2.0
      // * 0.529177 * 0.5 = 0.529177 angstrom.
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
  // Only blank lines may follow the last set, so a set count that is too small is reported and no
  // rows are dropped silently.
  while (lines.next(line)) {
    if (!isBlankLine(line)) {
      failAt(path, lines.number(), "unexpected text after the " + std::to_string(setCount) + " coordinate set(s)");
    }
  }
  s.hasCharges = mode == "calc";
  // In 'equal' mode the atoms keep NaN as their charge and hasCharges stays false; the set is
  // marked ChargeKind::Equal instead.
  s.equalCharges = mode == "equal";
  return finish(s, s.hasCharges ? ChargeKind::Partial : s.equalCharges ? ChargeKind::Equal : ChargeKind::None);
}

// ---- table: "x y z radius [charge]", '#' comments --------------------------------------
Structure parseTable(const std::string& text, const std::string& path) {
  checkText(text, path);
  Structure s = newStructure(path, Format::Table, true);
  Lines lines(text);
  std::string_view line;
  CoordinateSet set;
  std::size_t columns = 0;
  while (lines.next(line)) {
    const int n = lines.number();
    // The comment is cut off before splitting, so a line holding only a comment counts as blank.
    const auto f = splitFields(stripComment(line));
    if (f.empty()) continue;
    if (f.size() != 4 && f.size() != 5) {
      failAt(path, n, "expected 'x y z radius [charge]', found " + std::to_string(f.size()) + " fields");
    }
    if (columns == 0) columns = f.size();
    if (f.size() != columns) failAt(path, n, "the charge column must be given for every atom or for none");
    // The table names no element or atom, so both strings stay empty.
    Atom atom = makeAtom("", "", n);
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
  return finish(s, s.hasCharges ? ChargeKind::Partial : ChargeKind::None);
}

std::string readText(const std::string& path, const ReadOptions& options) {
  struct stat info {};
  // Kind and size are checked before fopen, because opening a named pipe for reading can block
  // until a writer appears. stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &info) != 0) failAt(path, 0, "cannot open the file");
  if (S_ISDIR(info.st_mode)) failAt(path, 0, "is a directory, not a structure file");
  // A device or a pipe may never end (/dev/zero, /dev/urandom): only regular files are read.
  if (!S_ISREG(info.st_mode)) failAt(path, 0, "is not a regular file (a device, a pipe or a socket): give a structure file");
  if (static_cast<unsigned long long>(info.st_size) > kMaxFileBytes) {
    // The shift turns bytes into MiB: 2^31 >> 20 is 2048.
    failAt(path, 0, "the file is larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB");
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) failAt(path, 0, "cannot open the file");
  std::string text;
  // The size only saves reallocations; reading goes on to the end of the file, whatever stat
  // reported.
  text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  bool failed = false, stopped = false;
  while (true) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    text.append(buffer, got);
    // A short read means end of file or an error, and ferror tells which. It also leaves the loop
    // before the poll below, so a file smaller than one 64 KiB buffer is read without asking
    // interrupted.
    if (got < sizeof buffer) {
      failed = std::ferror(file) != 0;
      break;
    }
    if (text.size() > kMaxFileBytes) break;  // the file grew while being read
    if (options.interrupted != nullptr && options.interrupted()) {
      stopped = true;
      break;
    }
  }
  // The loop only records what went wrong, and the throwing waits until here, so that these
  // failures do not leave the file open.
  std::fclose(file);
  if (stopped) failAt(path, 0, "interrupted while reading");
  if (failed) failAt(path, 0, "read error");
  if (text.size() > kMaxFileBytes) failAt(path, 0, "the file is larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB");
  return text;
}

Structure readStructure(const std::string& path, Format format, const ReadOptions& options) {
  // options is used for reading and then passed on to parseCif alone; the other parsers need only
  // the text and the path for messages.
  const std::string text = readText(path, options);
  switch (format) {
    case Format::Xyz: return parseXyz(text, path);
    case Format::Pdb: return parsePdb(text, path);
    case Format::Pqr: return parsePqr(text, path);
    case Format::Mfj: return parseMfj(text, path);
    case Format::Table: return parseTable(text, path);
    case Format::Cif: return parseCif(text, path, options);
    case Format::Sdf: return parseSdf(text, path);
    case Format::Mol2: return parseMol2(text, path);
  }
  return parseTable(text, path);
}

}  // namespace qt::io
