// The RDKit readers (SDF/MOL, mol2) and the SMILES builder as a module of their own
// (libquintarel_rdkit.so), which the program loads on first use: RDKit's libraries take
// longer to load and initialise than most runs of a small ion take to compute. The module's
// one exported function returns this table. Only our own records cross it, never an RDKit
// type, and no exception: each entry catches what it raises and says what it was, and the
// loader (io/rdkit_loader.cpp) raises it again on its side. Module and program come from one
// build (same compiler and standard library); the table's `abi` and `version` check it.
#pragma once

#include <string>

#include "io/smiles.h"
#include "io/structure.h"

namespace qt::io {

inline constexpr int kRdkitModuleAbi = 1;
inline constexpr const char* kRdkitModuleEntry = "quintarel_rdkit_readers";

// What an entry ended with.
enum RdkitOutcome : int {
  kRdkitOk = 0,
  kRdkitInputError = 1,  // InputError; `error` holds its message
  kRdkitOutOfMemory = 2,
  kRdkitOtherError = 3,  // another std::exception (or something else); `error` holds what it said
};

struct RdkitReaders {
  int abi;
  const char* version;  // the project version the module was built as
  int (*parseSdf)(const std::string& text, const std::string& path, Structure& out, std::string& error);
  int (*parseMol2)(const std::string& text, const std::string& path, Structure& out, std::string& error);
  int (*buildFromSmiles)(const std::string& smiles, const std::string& adduct, int conformers,
                         bool (*interrupted)(), const SmilesProgress& progress, SmilesIon& out, std::string& error);
};

}  // namespace qt::io

extern "C" {
using quintarel_rdkit_readers_fn = const qt::io::RdkitReaders* (*)();
}
