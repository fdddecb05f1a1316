// The exported side of libquintarel_rdkit.so (io/rdkit_module.h): the readers of
// io/molecule.cpp and the builder of io/smiles.cpp behind a table of plain functions.
#include "io/rdkit_module.h"

#include <exception>
#include <new>

#include "io/input_error.h"

namespace qt::io {
namespace {

// Runs the call and turns the way it ended into an RdkitOutcome. The first matching handler wins,
// so the specific types must stay ahead of std::exception, or their own codes would be lost.
template <class Call>
int guarded(std::string& error, Call&& call) {
  try {
    call();
    return kRdkitOk;
  } catch (const InputError& e) {
    error = e.what();
    return kRdkitInputError;
  } catch (const std::bad_alloc&) {
    // No message is stored: copying one could need memory again, and the outcome code alone is
    // enough for the loader to raise std::bad_alloc.
    return kRdkitOutOfMemory;
  } catch (const std::exception& e) {
    error = e.what();
    return kRdkitOtherError;
  } catch (...) {
    error = "unknown error in the RDKit module";
    return kRdkitOtherError;
  }
}

// `out` is assigned only once the reader has returned, so a reader that throws leaves it as the
// caller passed it.
int sdfEntry(const std::string& text, const std::string& path, Structure& out, std::string& error) {
  return guarded(error, [&] { out = parseSdf(text, path); });
}

int mol2Entry(const std::string& text, const std::string& path, Structure& out, std::string& error) {
  return guarded(error, [&] { out = parseMol2(text, path); });
}

int smilesEntry(const std::string& smiles, const std::string& adduct, int conformers, bool (*interrupted)(),
                const SmilesProgress& progress, SmilesIon& out, std::string& error) {
  return guarded(error, [&] { out = buildFromSmiles(smiles, adduct, conformers, interrupted, progress); });
}

// Filled by position. sdfEntry and mol2Entry have the same type, so swapping them would still
// compile.
constexpr RdkitReaders kReaders{kRdkitModuleAbi, QUINTAREL_VERSION, sdfEntry, mol2Entry, smilesEntry};

}  // namespace
}  // namespace qt::io

extern "C" __attribute__((visibility("default"))) const qt::io::RdkitReaders* quintarel_rdkit_readers() {
  return &qt::io::kReaders;
}
