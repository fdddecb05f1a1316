// Ion structures read from files: atoms with position (angstrom), and where the file gives
// them an element, a radius and a charge. One file may hold several coordinate sets
// (conformers of a MOBCAL file, models of a PDB or mmCIF file, frames of an xyz file,
// molecules of an SDF file), each numbered as the file numbers it.
//
// Every format has one reader behind readStructure(): our own for .xyz, .pqr, .mfj and the
// plain table; gemmi for PDB and mmCIF; RDKit for SDF/MOL and mol2 (io/molecule.cpp).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace qt::io {

// The kernel's atom table holds at most this many rows.
inline constexpr std::size_t kMaxAtoms = 150000;
// Larger structure files are refused before they are read (a 150000-atom PDB file with
// many models is well below; an endless stream is not).
inline constexpr std::size_t kMaxFileBytes = std::size_t{1} << 31;  // 2 GiB

enum class Format { Xyz, Pdb, Pqr, Mfj, Table, Cif, Sdf, Mol2 };

// What the charges of a coordinate set are.
enum class ChargeKind {
  None,     // the file gives no charge
  Partial,  // per-atom partial charges (pqr, mol2, an SDF property, an xyz/table/mfj column)
  Formal,   // formal charges (SDF atom block, PDB columns 79-80, mmCIF pdbx_formal_charge)
  Equal,    // MOBCAL "equal": the total (from the options) spread equally over the atoms
};

struct Atom {
  std::string element;  // canonical symbol; empty when neither the file nor a rule tells
  std::string label;    // atom name as written (PDB/PQR/mmCIF/mol2) or the element field
  double x = 0.0, y = 0.0, z = 0.0;
  double radius;  // angstrom; NaN when the file gives none
  double charge;  // elementary charges; NaN when the file gives none for this atom
  int line = 0;   // line of the file the atom was read from (0: not known)
  // Residue of a biomolecule (PDB, mmCIF, PQR, mol2); empty/0 elsewhere.
  std::string residue;
  std::string chain;
  int residueNumber = 0;
};

struct CoordinateSet {
  std::vector<Atom> atoms;
  int firstLine = 0;
  int number = 0;         // as the file numbers it (PDB MODEL serial, frame/record index from 1)
  std::string name;       // title of the molecule or frame comment, where the file gives one
  ChargeKind charges = ChargeKind::None;
  bool elementsGuessed = false;  // some elements came from atom names, not an element field
  // Per-molecule data of the file (SDF properties), and energies of built conformers.
  std::map<std::string, std::string> properties;
};

struct Structure {
  std::string path;
  Format format = Format::Table;
  std::vector<CoordinateSet> sets;
  bool hasRadii = false;    // every atom has a radius from the file
  bool hasCharges = false;  // some set has charges (entries may be NaN)
  // Charge spread equally over the atoms (MOBCAL "equal"); the total comes from the options.
  bool equalCharges = false;
  std::string setKind = "set";    // how the file's sets are called: "model", "frame", "molecule", ...
  std::vector<std::string> notes;  // what the reader had to decide, for the summary and warnings
};

// What a reader is asked for beyond the file.
struct ReadOptions {
  std::string assembly;  // mmCIF: build this biological assembly ("1", ...); empty: the asymmetric unit
  // Polled while reading; true stops the reading with InputError "interrupted".
  bool (*interrupted)() = nullptr;
};

// Format named by the file's extension (.xyz .pdb .ent .pqr .mfj .table .txt .dat .cif
// .mmcif .sdf .sd .mol .mol2). Throws InputError for any other extension.
Format formatFromPath(const std::string& path);
// "xyz", "pdb", "pqr", "mfj", "table", "cif", "sdf", "mol2".
const char* formatName(Format format);
// Inverse of formatName; throws InputError naming the text when it names no format.
Format parseFormat(const std::string& name);
// "partial charges", "formal charges", ...
const char* chargeKindName(ChargeKind kind);

// Reads the whole file. Throws InputError with "path:line: reason" for an unreadable, empty
// or not regular file (a device, a pipe), a malformed line, an unknown element, a
// non-finite coordinate or radius, or more than kMaxAtoms atoms in a set.
Structure readStructure(const std::string& path, Format format, const ReadOptions& options = {});

// The file's text: a regular file of at most kMaxFileBytes, read in pieces so that
// options.interrupted can stop it. A UTF-8 byte-order mark at the start is dropped.
std::string readText(const std::string& path, const ReadOptions& options = {});

// Readers on text already in memory (`path` is used in messages only).
Structure parseXyz(const std::string& text, const std::string& path);
Structure parsePdb(const std::string& text, const std::string& path);
Structure parsePqr(const std::string& text, const std::string& path);
Structure parseMfj(const std::string& text, const std::string& path);
Structure parseTable(const std::string& text, const std::string& path);
Structure parseCif(const std::string& text, const std::string& path, const ReadOptions& options = {});
// RDKit readers (io/molecule.cpp).
Structure parseSdf(const std::string& text, const std::string& path);
Structure parseMol2(const std::string& text, const std::string& path);

// The set numbered `number` as the file numbers it; nullptr when there is none.
const CoordinateSet* findSet(const Structure& structure, int number);

}  // namespace qt::io
