// The readers and the SMILES pipeline that need RDKit, in a build without it (the Windows
// cross build: Debian has no RDKit for mingw-w64). Each refuses with a one-line error.
#include "io/input_error.h"
#include "io/smiles.h"
#include "io/structure.h"

namespace qt::io {
namespace {

constexpr const char* kWhy = "this build has no RDKit (the Windows build reads xyz, pdb, pqr, mmCIF, mfj and tables)";

}  // namespace

Structure parseSdf(const std::string&, const std::string& path) { failAt(path, 0, std::string("SDF/MOL files cannot be read: ") + kWhy); }

Structure parseMol2(const std::string&, const std::string& path) { failAt(path, 0, std::string("mol2 files cannot be read: ") + kWhy); }

SmilesIon buildFromSmiles(const std::string&, const std::string&, int, bool (*)(), const SmilesProgress&) {
  throw InputError(std::string("--smiles: ions cannot be built from SMILES: ") + kWhy);
}

}  // namespace qt::io
