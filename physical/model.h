// Named, versioned physical models: element radii, probe radius, contact model, charge
// placement and accuracy settings, read from JSON files (docs/cli.md, "Models"). The files
// of models/ are embedded in the library at build time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "physical/results.h"
#include "io/elements.h"

namespace qt::physical {

struct Model {
  std::string name;
  std::string version;
  std::optional<std::string> gas;  // the preset's spelling; unset: any gas
  bool calibrated = false;
  std::string description;
  io::RadiusTable radii;        // per element; canonical symbols
  double radiusOffset = 0.0;    // added to the default radius of elements not in `radii`
  std::optional<double> probeRadius;  // unset: the gas preset's
  double diffuseFraction = 1.0;
  std::string reflection = "cosine";  // cosine | mirror
  std::string reemission = "thermal";  // thermal | fixed | incident
  bool centroidCharge = false;  // charge_placement "centroid" (else "file")
  double deltatenhance = 0.0;
  double launchEnergy = 0.0;  // kT
  Json provenance;            // copied verbatim; null when the file has none
  std::string source;         // "embedded" or the file's path
};

// A model file's name (for messages) and text.
struct ModelFile {
  const char* name;
  const char* text;
};

// The files of models/, generated at build time.
const std::vector<ModelFile>& embeddedModelFiles();

// Parses and checks a model; every fault is an io::InputError "origin: key: reason" on one
// line (not JSON, a missing key, a wrong type, a value out of its range).
Model parseModel(const std::string& text, const std::string& origin);
Model readModelFile(const std::string& path);

// Every embedded model, parsed once, in file-name order.
const std::vector<Model>& embeddedModels();
const Model* findEmbeddedModel(const std::string& name);

// The newest calibrated embedded model for the gas (by version), else "elements".
const Model& defaultModel(const std::string& gas);

// True when a --model value names a file rather than an embedded model.
bool isModelPath(const std::string& value);

// "2027.10" is newer than "2027.9": dot-separated parts compare as numbers where both are.
bool olderVersion(const std::string& a, const std::string& b);

}  // namespace qt::physical
