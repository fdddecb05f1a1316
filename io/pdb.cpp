// PDB and mmCIF through gemmi. For PDB our own pass over the lines comes first: it checks
// what gemmi takes on trust (numbers in the coordinate columns, element symbols, the charge
// columns), keeps the line of every atom for messages, and settles the model structure
// (MODEL/ENDMDL) by one rule; gemmi then reads each model.
#include <gemmi/assembly.hpp>
#include <gemmi/cif.hpp>
#include <gemmi/mmcif.hpp>
#include <gemmi/pdb.hpp>
#include <gemmi/resinfo.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "io/elements.h"
#include "io/input_error.h"
#include "io/reader_util.h"
#include "io/structure.h"
#include "io/text.h"

namespace qt::io {
namespace {

bool isBlankLine(std::string_view line) { return splitFields(line).empty(); }

// Our symbol of a gemmi element; empty for one the element table lacks.
std::string symbolOf(const gemmi::Element& element) {
  const Element* e = element == gemmi::El::X ? nullptr : findElement(element.name());
  return e != nullptr ? e->symbol : std::string();
}

// Residues of proteins and nucleic acids as MD tools name them too (protonation states,
// caps), beyond the residues gemmi tabulates.
bool isPolymerOrWater(const std::string& residue) {
  static const std::set<std::string> extra = {"HID", "HIE", "HIP", "HSD", "HSE", "HSP", "LYN", "ASH", "GLH", "CYX",
                                              "CYM", "ACE", "NME", "NMA", "SOL", "WAT", "TIP", "TIP3", "HOH"};
  if (extra.count(residue) != 0) return true;
  // AMBER termini: NALA, CLYS, ...
  const std::string core = residue.size() == 4 && (residue[0] == 'N' || residue[0] == 'C') ? residue.substr(1) : residue;
  const gemmi::ResidueInfo info = gemmi::find_tabulated_residue(core);
  return info.is_amino_acid() || info.is_nucleic_acid() || info.is_water() || extra.count(core) != 0;
}

// gemmi's guess from the atom name, and our guard: a hydrogen is never read as a metal or a
// noble gas. Names such as HG12, HE21, HD1 or HB2 in a residue of a protein, a nucleic acid
// or water, or any name of three or more characters starting with H (a metal ion is named
// by its symbol: HG, ZN), are hydrogens.
std::string guessedElement(const gemmi::Atom& atom, const std::string& residue) {
  std::string symbol = symbolOf(atom.element);
  const std::string& name = atom.name;
  const std::size_t h = name.find_first_not_of("0123456789");
  if (h != std::string::npos && std::toupper(static_cast<unsigned char>(name[h])) == 'H' && symbol.size() == 2 &&
      (isPolymerOrWater(residue) || name.size() - h > 2)) {
    symbol = "H";
  }
  if (const Element* e = findElement(symbol); e != nullptr) return e->symbol;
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

// Serial numbers as gemmi reads them back (decimal, then hybrid-36 above 99999).
std::string serialField(int serial) {
  char out[6] = "     ";
  if (serial < 100000) {
    const std::string digits = std::to_string(serial);
    return std::string(5 - digits.size(), ' ') + digits;
  } else {
    int v = serial - 100000 + 10 * 36 * 36 * 36 * 36;
    for (int i = 4; i >= 0; --i, v /= 36) out[i] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[v % 36];
  }
  return out;
}

struct PdbModel {
  int number = 0;
  int line = 0;              // of its MODEL record (0: the file has no MODEL records)
  std::string text;          // its ATOM/HETATM records, serials replaced by the record's index
  std::vector<int> lines;    // line of each record
  std::vector<bool> named;   // element columns blank: the element comes from the name
  std::vector<double> charges;
};

// Of alternate locations, each residue keeps its first (usually A); atoms without one stay.
void keepFirstAltloc(gemmi::Residue& residue) {
  char first = '\0';
  for (const gemmi::Atom& a : residue.atoms) {
    if (a.altloc != '\0') {
      first = a.altloc;
      break;
    }
  }
  if (first == '\0') return;
  residue.atoms.erase(std::remove_if(residue.atoms.begin(), residue.atoms.end(),
                                     [first](const gemmi::Atom& a) { return a.altloc != '\0' && a.altloc != first; }),
                      residue.atoms.end());
}

bool anyAltloc(const gemmi::Model& model) {
  for (const gemmi::Chain& chain : model.chains)
    for (const gemmi::Residue& residue : chain.residues)
      for (const gemmi::Atom& atom : residue.atoms)
        if (atom.altloc != '\0') return true;
  return false;
}

// The line of each row of the _atom_site loop, by its id (_atom_site.id), for messages:
// gemmi keeps no line numbers. Rows are found as mmCIF writers lay them out, one atom per
// line; a row spread over several lines gets no line (0 in messages).
std::map<int, int> atomSiteLines(const std::string& text) {
  std::map<int, int> lines;
  Lines reader(text);
  std::string_view line;
  int columns = 0, idColumn = -1;
  bool inLoop = false, inHeader = false;
  while (reader.next(line)) {
    const auto fields = splitFields(line);
    if (fields.empty() || fields[0].front() == '#') continue;
    if (fields[0] == "loop_") {
      inLoop = false;
      inHeader = true;
      columns = 0;
      idColumn = -1;
      continue;
    }
    if (inHeader && fields[0].starts_with("_atom_site.")) {
      if (fields[0] == "_atom_site.id") idColumn = columns;
      ++columns;
      inLoop = true;
      continue;
    }
    inHeader = false;
    if (!inLoop) continue;
    if (fields[0].front() == '_' || fields[0].starts_with("data_") || fields[0].front() == ';') {
      inLoop = fields[0].front() == ';';  // a text field inside the loop: rows go on after it
      continue;
    }
    // Quoted values hold no blanks in _atom_site rows of the usual writers; where they do, the
    // count differs and the row is skipped.
    if (static_cast<int>(fields.size()) != columns || idColumn < 0) continue;
    const std::string_view id = fields[static_cast<std::size_t>(idColumn)];
    int value = 0;
    const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), value);
    if (error == std::errc() && end == id.data() + id.size()) {
      if (const auto [at, fresh] = lines.emplace(value, reader.number()); !fresh) at->second = 0;  // ids repeated per model: no line
    }
  }
  return lines;
}

}  // namespace

Structure parsePdb(const std::string& text, const std::string& path) {
  checkText(text, path);
  Structure s = newStructure(path, Format::Pdb, false);
  s.setKind = "model";
  Lines lines(text);
  std::string_view line;
  std::vector<PdbModel> models;
  std::map<int, int> modelLines;  // number -> line of its MODEL record
  bool inModel = false, withModels = false, anyText = false;
  int firstOutside = 0;  // line of the first atom outside MODEL ... ENDMDL
  while (lines.next(line)) {
    const int n = lines.number();
    if (!isBlankLine(line)) anyText = true;
    const std::string_view record = line.substr(0, std::min<std::size_t>(6, line.size()));
    if (record.starts_with("MODEL")) {
      if (firstOutside != 0) failAt(path, firstOutside, "ATOM/HETATM record outside MODEL ... ENDMDL in a file with models");
      if (inModel) {
        s.notes.push_back("line " + std::to_string(n) + ": MODEL without ENDMDL before it; model " +
                          std::to_string(models.back().number) + " ends here");
      }
      const std::string_view serial = columnField(line, 10, 4);
      const int number = serial.empty() ? static_cast<int>(models.size()) + 1
                                        : static_cast<int>(parseCount(serial, path, n, "MODEL serial number"));
      if (const auto seen = modelLines.find(number); seen != modelLines.end()) {
        failAt(path, n, "MODEL " + std::to_string(number) + " repeats the model number of line " + std::to_string(seen->second));
      }
      modelLines[number] = n;
      models.push_back(PdbModel{number, n, {}, {}, {}, {}});
      inModel = withModels = true;
      continue;
    }
    if (record.starts_with("ENDMDL")) {
      if (!inModel) failAt(path, n, "ENDMDL without MODEL");
      inModel = false;
      continue;
    }
    if (record == "END" || record.starts_with("END ")) break;
    if (!(record == "ATOM  " || record == "ATOM" || record == "HETATM")) continue;
    if (line.size() < 54) failAt(path, n, "ATOM/HETATM record shorter than the 54 columns of x, y, z");
    if (withModels && !inModel) failAt(path, n, "ATOM/HETATM record outside MODEL ... ENDMDL in a file with models");
    if (!withModels) {
      if (firstOutside == 0) firstOutside = n;
      if (models.empty()) models.push_back(PdbModel{1, 0, {}, {}, {}, {}});
    }
    PdbModel& model = models.back();
    const auto coordinate = [&](std::size_t column, const char* what) {
      const std::string_view field = columnField(line, column, 8);
      const double value = parseNumber(field, path, n, what);
      if (!std::isfinite(value)) failAt(path, n, std::string(what) + " '" + std::string(field) + "' is not finite");
    };
    coordinate(30, "x coordinate");
    coordinate(38, "y coordinate");
    coordinate(46, "z coordinate");
    const std::string_view symbol = columnField(line, 76, 2);
    if (!symbol.empty() && findElement(symbol) == nullptr) failAt(path, n, "unknown element '" + std::string(symbol) + "'");
    model.charges.push_back(pdbCharge(columnField(line, 78, 2), path, n));
    if (model.lines.size() >= kMaxAtoms) failAt(path, n, "more than " + std::to_string(kMaxAtoms) + " atoms in one structure");
    model.text.append(line.substr(0, 6)).append(serialField(static_cast<int>(model.lines.size()))).append(line.substr(11));
    model.text += '\n';
    model.lines.push_back(n);
    model.named.push_back(symbol.empty());
  }
  if (inModel) {
    s.notes.push_back("MODEL " + std::to_string(models.back().number) + " (line " + std::to_string(models.back().line) +
                      ") has no ENDMDL; it ends at the end of the file");
  }
  bool altlocs = false;
  for (PdbModel& model : models) {
    if (model.lines.empty()) {
      s.notes.push_back("model " + std::to_string(model.number) + " (line " + std::to_string(model.line) +
                        ") has no atoms and is left out");
      continue;
    }
    gemmi::Structure st;
    try {
      st = gemmi::read_pdb_string(model.text, path);
    } catch (const std::exception& e) {
      std::string what = e.what();  // gemmi quotes the line on a second line
      what = what.substr(0, what.find('\n'));
      while (!what.empty() && (what.back() == ':' || what.back() == ' ')) what.pop_back();
      failAt(path, model.line, "cannot read the model: " + what);
    }
    if (st.models.empty()) continue;
    gemmi::Model& gm = st.models.front();
    altlocs = altlocs || anyAltloc(gm);
    CoordinateSet set;
    set.number = model.number;
    for (gemmi::Chain& chain : gm.chains) {
      for (gemmi::Residue& residue : chain.residues) {
        keepFirstAltloc(residue);
        for (const gemmi::Atom& ga : residue.atoms) {
          const std::size_t k = static_cast<std::size_t>(ga.serial);
          const int n = k < model.lines.size() ? model.lines[k] : 0;
          Atom atom = makeAtom("", ga.name, n);
          atom.x = ga.pos.x;
          atom.y = ga.pos.y;
          atom.z = ga.pos.z;
          atom.residue = residue.name;
          atom.chain = chain.name;
          atom.residueNumber = residue.seqid.num.has_value() ? *residue.seqid.num : 0;
          const bool named = k < model.named.size() && model.named[k];
          atom.element = named ? guessedElement(ga, residue.name) : symbolOf(ga.element);
          set.elementsGuessed = set.elementsGuessed || named;
          if (k < model.charges.size()) atom.charge = model.charges[k];
          addAtom(set, std::move(atom), path);
        }
      }
    }
    s.sets.push_back(std::move(set));
  }
  if (s.sets.empty()) {
    failAt(path, 0, !anyText ? "the file is empty" : models.empty() ? "no ATOM or HETATM records" : "every model is empty");
  }
  if (altlocs) s.notes.push_back("alternate locations: each residue keeps its first (altloc A where present)");
  for (CoordinateSet& set : s.sets) {
    if (std::any_of(set.atoms.begin(), set.atoms.end(), [](const Atom& a) { return !std::isnan(a.charge); })) {
      set.charges = ChargeKind::Formal;
    }
  }
  finish(s, ChargeKind::None);
  noteDifferentAtomCounts(s);
  return s;
}

// ---- mmCIF: the atom_site loop; models, alternate locations and biological assemblies ---
Structure parseCif(const std::string& text, const std::string& path, const ReadOptions& options) {
  Structure s = newStructure(path, Format::Cif, false);
  s.setKind = "model";
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) failAt(path, 0, "the file is empty");
  gemmi::Structure st;
  try {
    // gemmi's CIF parser names the line of a syntax error ("path:12:3: ...").
    const std::size_t skip = text.compare(0, 3, kUtf8Bom) == 0 ? 3 : 0;
    const gemmi::cif::Document doc = gemmi::cif::read_memory(text.data() + skip, text.size() - skip, path.c_str());
    st = gemmi::make_structure(doc);
  } catch (const std::exception& e) {
    const std::string what = e.what();
    throw InputError(what.rfind(path, 0) == 0 ? what : path + ": " + what);
  }
  if (!options.assembly.empty()) {
    try {
      gemmi::transform_to_assembly(st, options.assembly, gemmi::HowToNameCopiedChain::AddNumber, nullptr);
    } catch (const std::exception& e) {
      failAt(path, 0, "--assembly " + options.assembly + ": " + e.what());
    }
    s.notes.push_back("biological assembly " + options.assembly + " of the file");
  } else if (!st.assemblies.empty()) {
    s.notes.push_back("the asymmetric unit as given; the file lists " + std::to_string(st.assemblies.size()) +
                      " biological assembl" + (st.assemblies.size() == 1 ? "y" : "ies") + " (--assembly NAME builds one)");
  }
  const std::map<int, int> rowLines = atomSiteLines(text);
  bool altlocs = false;
  int index = 0;
  for (gemmi::Model& gm : st.models) {
    ++index;
    altlocs = altlocs || anyAltloc(gm);
    CoordinateSet set;
    const std::string& name = gm.name;
    set.number = !name.empty() && name.find_first_not_of("0123456789") == std::string::npos && name.size() < 9 ? std::stoi(name) : index;
    bool formal = false;
    for (gemmi::Chain& chain : gm.chains) {
      for (gemmi::Residue& residue : chain.residues) {
        keepFirstAltloc(residue);
        for (const gemmi::Atom& ga : residue.atoms) {
          const auto row = rowLines.find(ga.serial);
          Atom atom = makeAtom("", ga.name, row == rowLines.end() ? 0 : row->second);
          atom.x = ga.pos.x;
          atom.y = ga.pos.y;
          atom.z = ga.pos.z;
          if (!std::isfinite(atom.x) || !std::isfinite(atom.y) || !std::isfinite(atom.z)) {
            failAt(path, atom.line, "atom " + ga.name + " of " + residue.name + " " + residue.seqid.str() + " (chain " + chain.name +
                                ") has no finite coordinates");
          }
          atom.residue = residue.name;
          atom.chain = chain.name;
          atom.residueNumber = residue.seqid.num.has_value() ? *residue.seqid.num : 0;
          if (ga.element == gemmi::El::X) {
            atom.element = guessedElement(ga, residue.name);
            set.elementsGuessed = true;
          } else {
            atom.element = symbolOf(ga.element);
          }
          if (ga.charge != 0) {
            atom.charge = ga.charge;
            formal = true;
          }
          addAtom(set, std::move(atom), path);
        }
      }
    }
    if (set.atoms.empty()) {
      s.notes.push_back("model " + std::to_string(set.number) + " has no atoms and is left out");
      continue;
    }
    if (formal) set.charges = ChargeKind::Formal;
    s.sets.push_back(std::move(set));
  }
  if (s.sets.empty()) failAt(path, 0, "no atoms (no _atom_site loop)");
  if (altlocs) s.notes.push_back("alternate locations: each residue keeps its first (altloc A where present)");
  finish(s, ChargeKind::None);
  noteDifferentAtomCounts(s);
  return s;
}

}  // namespace qt::io
