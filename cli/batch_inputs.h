// What a batch computes: the structures of its inputs (files, glob patterns, or CSV lists
// with per-structure charge, weight or energy), each with a unique id.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qt::cli {

struct BatchItem {
  std::string id;        // unique in the batch; decides the structure's seed
  std::string file;      // the structure file, as it can be opened
  int structure = 1;     // the structure's number as the file numbers it (--set)
  int structuresInFile = 1;
  std::optional<double> charge;  // from a CSV list
  std::optional<double> weight;  // explicit weight (CSV)
  std::optional<double> energy;  // in the user's energy unit (CSV, SDF property, xyz comment)
};

struct InputOptions {
  std::string format;               // --format; empty: by extension
  std::string energyKey = "energy";  // SDF property / xyz comment key, letter case ignored
  // Polled while files are read; true stops the collection with InputError "interrupted".
  bool (*interrupted)() = nullptr;
};

// The structures of one file and the energies the file states for them.
struct FileStructures {
  int count = 0;
  std::vector<int> numbers;                     // as the file numbers them (PDB MODEL serials, else 1, 2, ...)
  std::vector<std::optional<double>> energies;  // one per structure
};

// The one place that knows which structures a file holds: the readers of the physical mode
// read it (io::readStructure), and each coordinate set is a structure. Energies come from an
// SDF property named `energyKey` or an xyz frame's comment line. Throws qt::io::InputError
// for a missing file, an unknown format or an energy property that is not a number; a file
// the readers refuse counts as one structure, which fails when it is computed.
FileStructures fileStructures(const std::string& path, const std::string& format, const std::string& energyKey,
                              bool (*interrupted)() = nullptr);

// The energy an xyz comment line states: "key=value", "key: value" or "key value" (key's
// letter case ignored), or a comment that is one number. Empty when there is none.
std::optional<double> commentEnergy(const std::string& comment, const std::string& key);

// Expands the inputs in order: a path, a glob pattern (matches sorted by name), or a .csv
// list whose header names the columns `file` (required; relative to the list's folder),
// `id`, `structure`, `charge`, `weight`, `energy`. Ids: the list's `id`, else the file's
// name without extension; "#k" is appended for the k-th structure of a file with several.
// Throws qt::io::InputError "source:line: reason" (no match, a bad cell, a repeated id).
std::vector<BatchItem> collectItems(const std::vector<std::string>& inputs, const InputOptions& options);

// The id as a file name: characters other than letters, digits and ._#+- become '_'.
std::string fileNameOf(const std::string& id);

}  // namespace qt::cli
