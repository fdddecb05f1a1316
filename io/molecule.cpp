// SDF/MOL (V2000 and V3000, one or many molecules, with their data items) and Tripos mol2,
// through RDKit. Molecules are read as written: no sanitisation, no hydrogens added or
// removed, formal charges as given.
#include <GraphMol/FileParsers/FileParsers.h>
#include <GraphMol/GraphMol.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "io/elements.h"
#include "io/input_error.h"
#include "io/reader_util.h"
#include "io/structure.h"
#include "io/text.h"

namespace qt::io {
namespace {

// One record of a multi-molecule file: its text and the file line it starts at.
struct Record {
  std::string text;
  int firstLine = 0;
};

// "path:L: molecule K: what", L the record's line where RDKit names one ("... line 4").
[[noreturn]] void failInRecord(const std::string& path, const Record& record, int index, const std::string& message) {
  std::string what = message;  // RDKit's messages may quote the line with its line end: one line
  for (char& c : what) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!what.empty() && what.back() == ' ') what.pop_back();
  int line = record.firstLine;
  for (std::size_t at = what.find("line "); at != std::string::npos; at = what.find("line ", at + 1)) {
    const std::size_t digits = at + 5;
    std::size_t end = digits;
    while (end < what.size() && std::isdigit(static_cast<unsigned char>(what[end]))) ++end;
    if (end > digits && end - digits < 9) line = record.firstLine + std::stoi(what.substr(digits, end - digits)) - 1;
  }
  failAt(path, line, "molecule " + std::to_string(index) + ": " + what);
}

// Atoms of an RDKit molecule (its first conformer).
CoordinateSet toSet(const RDKit::ROMol& mol, const std::string& path, const Record& record, int index) {
  CoordinateSet set;
  set.number = index;
  set.firstLine = record.firstLine;
  if (mol.getNumAtoms() == 0) failInRecord(path, record, index, "no atoms");
  if (mol.getNumConformers() == 0) failInRecord(path, record, index, "no coordinates");
  const RDKit::Conformer& conf = mol.getConformer();
  bool anyZ = false;
  for (unsigned i = 0; i < mol.getNumAtoms(); ++i) anyZ = anyZ || conf.getAtomPos(i).z != 0.0;
  if (!conf.is3D() && !anyZ && mol.getNumAtoms() > 2) {
    failInRecord(path, record, index, "2D coordinates (a drawing, not a structure): give a 3D structure, or --smiles to build one");
  }
  bool formal = false;
  for (const RDKit::Atom* a : mol.atoms()) {
    const Element* element = a->getAtomicNum() > 0 ? findElement(a->getSymbol()) : nullptr;
    if (element == nullptr) {
      failInRecord(path, record, index, "atom " + std::to_string(a->getIdx() + 1) + " ('" + a->getSymbol() + "') is not an element of the table");
    }
    std::string name;
    a->getPropIfPresent("_TriposAtomName", name);
    Atom atom = makeAtom(element->symbol, name.empty() ? a->getSymbol() : name, record.firstLine);
    const RDGeom::Point3D& p = conf.getAtomPos(a->getIdx());
    atom.x = p.x;
    atom.y = p.y;
    atom.z = p.z;
    if (!std::isfinite(atom.x) || !std::isfinite(atom.y) || !std::isfinite(atom.z)) {
      failInRecord(path, record, index, "atom " + std::to_string(a->getIdx() + 1) + " has no finite coordinates");
    }
    if (a->getFormalCharge() != 0) {
      atom.charge = a->getFormalCharge();
      formal = true;
    }
    addAtom(set, std::move(atom), path);
  }
  set.charges = formal ? ChargeKind::Formal : ChargeKind::None;
  return set;
}

// Per-atom partial charges from a data item, where the file has one of the kinds in use:
// PUBCHEM_MMFF94_PARTIAL_CHARGES ("count" then "atom charge" lines, unlisted atoms 0) or
// RDKit's atom property list atom.dprop.PartialCharge (one value per atom).
bool partialChargesFrom(const std::map<std::string, std::string>& properties, CoordinateSet& set,
                        const std::string& path, const Record& record, int index) {
  const std::size_t n = set.atoms.size();
  if (const auto found = properties.find("PUBCHEM_MMFF94_PARTIAL_CHARGES"); found != properties.end()) {
    std::istringstream in(found->second);
    long long count = -1;
    if (!(in >> count) || count < 0) failInRecord(path, record, index, "PUBCHEM_MMFF94_PARTIAL_CHARGES: no count");
    std::vector<double> q(n, 0.0);
    for (long long k = 0; k < count; ++k) {
      long long atom = 0;
      double value = 0;
      if (!(in >> atom >> value) || atom < 1 || static_cast<std::size_t>(atom) > n || !std::isfinite(value)) {
        failInRecord(path, record, index, "PUBCHEM_MMFF94_PARTIAL_CHARGES: entry " + std::to_string(k + 1) + " is not 'atom charge'");
      }
      q[static_cast<std::size_t>(atom - 1)] = value;
    }
    for (std::size_t i = 0; i < n; ++i) set.atoms[i].charge = q[i];
    return true;
  }
  if (const auto found = properties.find("atom.dprop.PartialCharge"); found != properties.end()) {
    const auto fields = splitFields(found->second);
    if (fields.size() != n) {
      failInRecord(path, record, index, "atom.dprop.PartialCharge has " + std::to_string(fields.size()) + " values for " + countAtoms(n));
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double value = parseNumber(fields[i], path, record.firstLine, "partial charge");
      if (!std::isfinite(value)) failInRecord(path, record, index, "partial charge '" + std::string(fields[i]) + "' is not finite");
      set.atoms[i].charge = value;
    }
    return true;
  }
  return false;
}

// The data items after "M  END": "> <NAME>" (anything may precede the angle brackets),
// then value lines up to a blank line.
std::map<std::string, std::string> dataItems(const std::string& text) {
  std::map<std::string, std::string> items;
  const std::size_t end = text.find("M  END");
  if (end == std::string::npos) return items;
  std::istringstream in(text.substr(end));
  std::string line, name, value;
  bool inItem = false;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!inItem && !line.empty() && line[0] == '>') {
      const std::size_t open = line.find('<'), close = line.rfind('>');
      if (open != std::string::npos && close != std::string::npos && close > open) {
        name = line.substr(open + 1, close - open - 1);
        value.clear();
        inItem = true;
      }
    } else if (inItem) {
      if (line.empty()) {
        items[name] = value;
        inItem = false;
      } else {
        if (!value.empty()) value += '\n';
        value += line;
      }
    }
  }
  if (inItem) items[name] = value;
  return items;
}

// The charge type of a mol2 molecule: the fourth line after @<TRIPOS>MOLECULE.
std::string chargeType(const std::string& text) {
  std::istringstream in(text.substr(text.find("@<TRIPOS>MOLECULE")));
  std::string line;
  for (int i = 0; i < 5 && std::getline(in, line); ++i) {
  }
  const auto fields = splitFields(line);
  return fields.empty() ? std::string() : std::string(fields[0]);
}

// One mol2 molecule checked field by field before RDKit sees it: RDKit's parser trusts the
// counts of the MOLECULE header and the atom indices of the bonds (a bond to atom -1 crashed
// it), and stores a charge that is not a number as text. The MOLECULE header has the name,
// the counts line "atoms [bonds [substructures [features [sets]]]]", the molecule type and the
// charge type; the ATOM section holds exactly `atoms` lines "id name x y z type [substructure
// [substructure-name [charge [status]]]]" with ids 1, 2, ... in order; the BOND section exactly
// `bonds` lines "id origin target type [status]" between atoms of the molecule.
void checkMol2Record(const Record& record, const std::string& path) {
  struct Line {
    std::string_view text;
    int number;
  };
  std::vector<Line> lines;
  {
    Lines reader(record.text);
    std::string_view text;
    while (reader.next(text)) lines.push_back({text, record.firstLine + reader.number() - 1});
  }
  const auto fail = [&path](const Line& line, const std::string& what) { failAt(path, line.number, what); };
  for (const Line& line : lines) {
    const std::size_t tag = line.text.find("@<TRIPOS>");
    if (tag != std::string_view::npos && tag != 0) fail(line, "'@<TRIPOS>' must start its line");
    // RDKit splits fields at blanks and tabs only: a form feed between fields made a charge of
    // it, stored as text.
    for (const char c : line.text) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == '\x7f') {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
        fail(line, std::string("control character ") + code + " in the line");
      }
    }
  }
  // Text before the molecule (comments of the file) is not RDKit's concern.
  std::size_t start = 0;
  while (start < lines.size() && !lines[start].text.starts_with("@<TRIPOS>MOLECULE")) {
    if (lines[start].text.starts_with("@<TRIPOS>")) fail(lines[start], "a section before the first @<TRIPOS>MOLECULE");
    ++start;
  }
  if (start == lines.size()) failAt(path, record.firstLine, "no @<TRIPOS>MOLECULE record");
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(start));
  // lines[0] is "@<TRIPOS>MOLECULE"; the header's four lines follow.
  std::size_t at = 1;
  for (; at < 5; ++at) {
    if (at >= lines.size() || lines[at].text.starts_with("@<TRIPOS>")) {
      fail(lines[at < lines.size() ? at : lines.size() - 1], "@<TRIPOS>MOLECULE needs four lines: name, counts, molecule type, charge type");
    }
  }
  const auto counts = splitFields(lines[2].text);
  if (counts.empty() || counts.size() > 5) fail(lines[2], "the counts line must be 'atoms [bonds [substructures [features [sets]]]]'");
  std::vector<long long> numbers;
  for (std::string_view field : counts) numbers.push_back(parseCount(field, path, lines[2].number, "count"));
  const long long atoms = numbers[0], bonds = numbers.size() > 1 ? numbers[1] : 0;
  if (atoms == 0) fail(lines[2], "the molecule has no atoms");
  if (atoms > static_cast<long long>(kMaxAtoms)) fail(lines[2], "more than " + std::to_string(kMaxAtoms) + " atoms");

  // The sections, each from its header line to the next.
  struct Section {
    std::size_t header = 0, begin = 0, end = 0;  // lines [begin, end) after the header
  };
  std::map<std::string, Section, std::less<>> sections;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!lines[i].text.starts_with("@<TRIPOS>")) continue;
    const auto name = splitFields(lines[i].text.substr(9));
    const std::string key = name.empty() ? std::string() : std::string(name[0]);
    if (key == "MOLECULE") fail(lines[i], "a second @<TRIPOS>MOLECULE inside a molecule");
    if (sections.count(key)) fail(lines[i], "a second @<TRIPOS>" + key + " section in this molecule");
    std::size_t end = i + 1;
    while (end < lines.size() && !lines[end].text.starts_with("@<TRIPOS>")) ++end;
    sections[key] = Section{i, i + 1, end};
  }
  // The lines of a section that hold its records: exactly `expected`, then blank lines only.
  const auto records = [&](const char* name, long long expected, const char* what) {
    const Section& s = sections.at(name);
    std::size_t end = s.end;
    while (end > s.begin && splitFields(lines[end - 1].text).empty()) --end;
    for (std::size_t i = s.begin; i < end; ++i) {
      if (splitFields(lines[i].text).empty()) fail(lines[i], std::string("blank line inside the @<TRIPOS>") + name + " section");
    }
    const long long found = static_cast<long long>(end - s.begin);
    if (found != expected) {
      fail(lines[s.header], "@<TRIPOS>" + std::string(name) + " holds " + std::to_string(found) + " " + what + (found == 1 ? "" : "s") +
                                ", the counts line announces " + std::to_string(expected));
    }
    return std::pair<std::size_t, std::size_t>{s.begin, end};
  };

  if (!sections.count("ATOM")) fail(lines[0], "no @<TRIPOS>ATOM section in this molecule");
  const auto [atomBegin, atomEnd] = records("ATOM", atoms, "atom");
  for (std::size_t i = atomBegin; i < atomEnd; ++i) {
    const Line& line = lines[i];
    const auto f = splitFields(line.text);
    if (f.size() < 6) fail(line, "an atom line is 'id name x y z type [substructure [name [charge [status]]]]'");
    if (parseCount(f[0], path, line.number, "atom id") != static_cast<long long>(i - atomBegin + 1)) {
      fail(line, "atom id '" + std::string(f[0]) + "' out of order: the ids must run 1, 2, ...");
    }
    const char* axes[] = {"x coordinate", "y coordinate", "z coordinate"};
    for (int k = 0; k < 3; ++k) {
      if (!std::isfinite(parseNumber(f[2 + k], path, line.number, axes[k]))) fail(line, std::string(axes[k]) + " '" + std::string(f[2 + k]) + "' is not finite");
    }
    if (f.size() > 6) parseCount(f[6], path, line.number, "substructure id");
    if (f.size() > 8 && !std::isfinite(parseNumber(f[8], path, line.number, "charge"))) fail(line, "charge '" + std::string(f[8]) + "' is not finite");
  }

  if (!sections.count("BOND")) {
    if (bonds > 0) fail(lines[2], "the counts line gives " + std::to_string(bonds) + " bonds but there is no @<TRIPOS>BOND section");
    return;
  }
  const auto [bondBegin, bondEnd] = records("BOND", bonds, "bond");
  static const std::set<std::string_view> kBondTypes = {"1", "2", "3", "am", "ar", "du", "un", "nc"};
  for (std::size_t i = bondBegin; i < bondEnd; ++i) {
    const Line& line = lines[i];
    const auto f = splitFields(line.text);
    if (f.size() < 4) fail(line, "a bond line is 'id origin target type [status]'");
    parseCount(f[0], path, line.number, "bond id");
    for (int k = 1; k <= 2; ++k) {
      const long long atom = parseCount(f[k], path, line.number, "bond atom");
      if (atom < 1 || atom > atoms) fail(line, "bond atom " + std::string(f[k]) + " is not an atom of the molecule (1 to " + std::to_string(atoms) + ")");
    }
    if (!kBondTypes.count(f[3])) fail(line, "bond type '" + std::string(f[3]) + "' is none of 1, 2, 3, am, ar, du, un, nc");
  }
}

std::vector<Record> splitRecords(const std::string& text, bool mol2) {
  std::vector<Record> records;
  Lines lines(text);
  std::string_view line;
  Record current;
  while (lines.next(line)) {
    const bool starts = mol2 && line.starts_with("@<TRIPOS>MOLECULE");
    if (starts && current.text.find("@<TRIPOS>MOLECULE") != std::string::npos) {
      records.push_back(std::move(current));
      current = Record{};
    }
    if (current.text.empty()) current.firstLine = lines.number();
    if (!mol2 && line.starts_with("$$$$")) {
      records.push_back(std::move(current));
      current = Record{};
      continue;
    }
    current.text.append(line);
    current.text += '\n';
  }
  if (current.text.find_first_not_of(" \t\r\n") != std::string::npos) records.push_back(std::move(current));
  return records;
}

}  // namespace

Structure parseSdf(const std::string& text, const std::string& path) {
  checkText(text, path);
  Structure s = newStructure(path, Format::Sdf, false);
  s.setKind = "molecule";
  if (text.find_first_not_of(" \t\r\n") == std::string::npos || text == kUtf8Bom) failAt(path, 0, "the file is empty");
  int index = 0;
  for (const Record& record : splitRecords(text, false)) {
    ++index;
    std::unique_ptr<RDKit::RWMol> mol;
    try {
      mol.reset(RDKit::MolBlockToMol(record.text, false, false, true));
    } catch (const std::exception& e) {
      failInRecord(path, record, index, e.what());
    }
    if (!mol) failInRecord(path, record, index, "not a mol block (header, counts line, atoms, bonds, M  END)");
    CoordinateSet set = toSet(*mol, path, record, index);
    mol->getPropIfPresent("_Name", set.name);
    set.properties = dataItems(record.text);
    if (partialChargesFrom(set.properties, set, path, record, index)) set.charges = ChargeKind::Partial;
    s.sets.push_back(std::move(set));
  }
  finish(s, ChargeKind::None);
  return s;
}

Structure parseMol2(const std::string& text, const std::string& path) {
  checkText(text, path);
  Structure s = newStructure(path, Format::Mol2, false);
  s.setKind = "molecule";
  if (text.find_first_not_of(" \t\r\n") == std::string::npos || text == kUtf8Bom) failAt(path, 0, "the file is empty");
  if (text.find("@<TRIPOS>MOLECULE") == std::string::npos) failAt(path, 0, "no @<TRIPOS>MOLECULE record");
  int index = 0;
  for (const Record& record : splitRecords(text, true)) {
    if (record.text.find("@<TRIPOS>MOLECULE") == std::string::npos) continue;  // text before the first molecule
    ++index;
    checkMol2Record(record, path);
    std::unique_ptr<RDKit::RWMol> mol;
    try {
      mol.reset(RDKit::Mol2BlockToMol(record.text, false, false, RDKit::CORINA, false));
    } catch (const std::exception& e) {
      failInRecord(path, record, index, e.what());
    }
    if (!mol) failInRecord(path, record, index, "RDKit cannot read this mol2 molecule (MOLECULE, ATOM and BOND sections)");
    CoordinateSet set = toSet(*mol, path, record, index);
    mol->getPropIfPresent("_Name", set.name);
    bool partial = false;
    const bool charges = chargeType(record.text) != "NO_CHARGES";  // the column is there, but means nothing
    for (const RDKit::Atom* a : mol->atoms()) {
      double q = 0.0;
      bool found = false;
      try {
        found = charges && a->getPropIfPresent("_TriposPartialCharge", q);
      } catch (const std::exception&) {  // RDKit kept a charge field that is not a number as text
        failInRecord(path, record, index, "atom " + std::to_string(a->getIdx() + 1) + ": the charge is not a number");
      }
      if (found) {
        set.atoms[a->getIdx()].charge = q;
        partial = true;
      }
    }
    if (partial) set.charges = ChargeKind::Partial;
    s.sets.push_back(std::move(set));
  }
  finish(s, ChargeKind::None);
  return s;
}

}  // namespace qt::io
