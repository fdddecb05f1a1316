// Ion structures read from files: atoms with position (angstrom), and where the file gives
// them an element, a radius and a partial charge. One file may hold several coordinate sets
// (conformers of a MOBCAL file, models of a PDB file).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qt::io {

// The kernel's atom table holds at most this many rows.
inline constexpr std::size_t kMaxAtoms = 150000;

enum class Format { Xyz, Pdb, Pqr, Mfj, Table };

struct Atom {
  std::string element;  // canonical symbol; empty when the file does not tell
  std::string label;    // atom name as written (PDB/PQR) or the element field; for messages
  double x = 0.0, y = 0.0, z = 0.0;
  double radius;  // angstrom; NaN when the file gives none
  double charge;  // elementary charges; NaN when the file gives none for this atom
  int line = 0;   // line of the file the atom was read from
};

struct CoordinateSet {
  std::vector<Atom> atoms;
  int firstLine = 0;
};

struct Structure {
  std::string path;
  Format format = Format::Table;
  std::vector<CoordinateSet> sets;
  bool hasRadii = false;    // every atom has a radius from the file
  bool hasCharges = false;  // the file has a charge column (entries may be NaN)
  // Charge spread equally over the atoms (MOBCAL "equal"); the total comes from the options.
  bool equalCharges = false;
};

// Format named by the file's extension (.xyz .pdb .ent .pqr .mfj .table .txt .dat).
// Throws InputError for any other extension.
Format formatFromPath(const std::string& path);
// "xyz", "pdb", "pqr", "mfj", "table".
const char* formatName(Format format);
// Inverse of formatName; throws InputError naming the text when it names no format.
Format parseFormat(const std::string& name);

// Reads the whole file. Throws InputError with "path:line: reason" for an unreadable or
// empty file, a malformed line, an unknown element, a non-finite coordinate or radius, or
// more than kMaxAtoms atoms in a set.
Structure readStructure(const std::string& path, Format format);

// Readers on text already in memory (`path` is used in messages only).
Structure parseXyz(const std::string& text, const std::string& path);
Structure parsePdb(const std::string& text, const std::string& path);
Structure parsePqr(const std::string& text, const std::string& path);
Structure parseMfj(const std::string& text, const std::string& path);
Structure parseTable(const std::string& text, const std::string& path);

}  // namespace qt::io
