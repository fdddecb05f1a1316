// The program's side of the RDKit readers: parseSdf, parseMol2 and buildFromSmiles load
// libquintarel_rdkit.so (io/rdkit_module.h) on first use, so that a run of any other format
// never loads RDKit. The module is looked for beside the program (the build tree) and then
// where `cmake --install` puts it, relative to the program (QUINTAREL_RDKIT_MODULE_DIR).
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/input_error.h"
#include "io/program_folder.h"
#include "io/rdkit_module.h"

namespace qt::io {
namespace {

constexpr const char* kModuleName = QUINTAREL_RDKIT_MODULE_NAME;

struct Loaded {
  const RdkitReaders* readers = nullptr;
  std::string why;  // when readers is null: why, one line
};

Loaded load() {
  const std::string folder = programFolder();
  if (folder.empty()) return {nullptr, std::string("the RDKit module ") + kModuleName + " cannot be found: the program's folder is not known"};
  const std::string candidates[] = {folder + "/" + kModuleName,
                                    folder + "/" + QUINTAREL_RDKIT_MODULE_DIR + "/" + kModuleName};
  for (const std::string& path : candidates) {
    if (access(path.c_str(), F_OK) != 0) continue;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* reason = dlerror();
      return {nullptr, "the RDKit module " + path + " cannot be loaded: " + (reason ? reason : "unknown reason")};
    }
    const auto entry = reinterpret_cast<quintarel_rdkit_readers_fn>(dlsym(handle, kRdkitModuleEntry));
    const RdkitReaders* readers = entry ? entry() : nullptr;
    if (readers == nullptr || readers->abi != kRdkitModuleAbi || std::strcmp(readers->version, QUINTAREL_VERSION) != 0)
      return {nullptr, "the RDKit module " + path + " is not the one of this program (version " + QUINTAREL_VERSION + ")"};
    return {readers, ""};
  }
  return {nullptr, std::string("the RDKit module ") + kModuleName + " is missing (looked in " + candidates[0] +
                       " and " + candidates[1] + ")"};
}

// Loaded once per process, on first use; safe from several threads.
const Loaded& module() {
  static const Loaded loaded = load();
  return loaded;
}

// Raises on this side what the module's entry ended with.
void rethrow(int outcome, const std::string& error) {
  switch (outcome) {
    case kRdkitOk: return;
    case kRdkitInputError: throw InputError(error);
    case kRdkitOutOfMemory: throw std::bad_alloc();
    default: throw std::runtime_error(error);
  }
}

}  // namespace

Structure parseSdf(const std::string& text, const std::string& path) {
  const Loaded& loaded = module();
  if (loaded.readers == nullptr) failAt(path, 0, "SDF/MOL files cannot be read: " + loaded.why);
  Structure out;
  std::string error;
  rethrow(loaded.readers->parseSdf(text, path, out, error), error);
  return out;
}

Structure parseMol2(const std::string& text, const std::string& path) {
  const Loaded& loaded = module();
  if (loaded.readers == nullptr) failAt(path, 0, "mol2 files cannot be read: " + loaded.why);
  Structure out;
  std::string error;
  rethrow(loaded.readers->parseMol2(text, path, out, error), error);
  return out;
}

SmilesIon buildFromSmiles(const std::string& smiles, const std::string& adduct, int conformers, bool (*interrupted)(),
                          const SmilesProgress& progress) {
  const Loaded& loaded = module();
  if (loaded.readers == nullptr) throw InputError("--smiles: ions cannot be built from SMILES: " + loaded.why);
  SmilesIon out;
  std::string error;
  rethrow(loaded.readers->buildFromSmiles(smiles, adduct, conformers, interrupted, progress, out, error), error);
  return out;
}

}  // namespace qt::io
