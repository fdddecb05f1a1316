/*
 * Turns JSON model text into checked Model values and picks among the embedded ones. parseModel
 * handles syntax and passes the document to readModel, which pulls each key through a Reader so
 * that a fault becomes an InputError prefixed with the model's origin. The embedded models are
 * parsed on first use into one static list, and the lookup functions return pointers or references
 * into it, so their results stay valid while the program runs.
 */
#include "physical/model.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "physical/physics.h"
#include "io/input_error.h"

namespace qt::physical {
namespace {

// Reads the keys of one model file; every fault names the file and the key.
struct Reader {
  std::string origin;

  [[noreturn]] void fail(const std::string& key, const std::string& why) const {
    throw io::InputError(origin + ": " + key + ": " + why);
  }

  // `key` is what gets looked up, while `path` is the dotted name shown in the message, such as
  // accuracy.deltatenhance. The result refers into `object`, so the parsed document must outlive
  // it.
  const Json& need(const Json& object, const std::string& key, const std::string& path) const {
    const auto found = object.find(key);
    if (found == object.end()) throw io::InputError(origin + ": missing required key '" + path + "'");
    return *found;
  }

  double number(const Json& value, const std::string& key) const {
    if (!value.is_number()) fail(key, "must be a number, found " + std::string(value.type_name()));
    return value.get<double>();
  }

  double positive(const Json& value, const std::string& key) const {
    const double x = number(value, key);
    // The negated comparison also rejects NaN, which `x <= 0.0` would let through.
    if (!(x > 0.0) || !std::isfinite(x)) fail(key, value.dump() + " is not a positive finite number");
    return x;
  }

  std::string text(const Json& value, const std::string& key) const {
    if (!value.is_string()) fail(key, "must be a string, found " + std::string(value.type_name()));
    return value.get<std::string>();
  }

  // The match is exact and case-sensitive. The list of allowed names grows during the search, so
  // it is complete by the time the failure message needs it.
  std::string choice(const Json& value, const std::string& key, std::initializer_list<const char*> names) const {
    const std::string given = text(value, key);
    std::string list;
    for (const char* name : names) {
      if (given == name) return given;
      list += (list.empty() ? "" : ", ") + std::string(name);
    }
    fail(key, "'" + given + "' must be one of " + list);
  }

  const Json& object(const Json& value, const std::string& key) const {
    if (!value.is_object()) fail(key, "must be an object, found " + std::string(value.type_name()));
    return value;
  }
};

void readRadii(const Reader& r, const Json& radii, Model& m) {
  for (const auto& [symbol, value] : r.object(radii, "radii_A").items()) {
    const io::Element* element = io::findElement(symbol);
    if (element == nullptr) r.fail("radii_A", "unknown element symbol '" + symbol + "'");
    const double radius = r.positive(value, "radii_A." + symbol);
    // Radii are keyed by the element's own symbol rather than the file's spelling, so two keys
    // that resolve to one element collide here instead of one silently winning.
    if (!m.radii.emplace(element->symbol, radius).second) r.fail("radii_A", "element " + std::string(element->symbol) + " given twice");
  }
}

void readGas(const Reader& r, const Json& gas, Model& m) {
  // Null leaves m.gas unset, meaning any gas; defaultModel never selects such a model by gas.
  if (gas.is_null()) return;
  const GasPreset* preset = findGas(r.text(gas, "gas"));
  if (preset == nullptr) r.fail("gas", "unknown gas '" + gas.get<std::string>() + "' (N2, He, Ar, CO2 or null)");
  m.gas = preset->name;
}

// Reads the keys in a fixed order and stops at the first fault. Every key except provenance must
// be present: a null gas or probe radius is accepted, but leaving the key out is an error.
Model readModel(const Reader& r, const Json& j) {
  if (!j.is_object()) throw io::InputError(r.origin + ": a model must be a JSON object");
  Model m;
  m.name = r.text(r.need(j, "name", "name"), "name");
  if (m.name.empty()) r.fail("name", "must not be empty");
  m.version = r.text(r.need(j, "version", "version"), "version");
  readGas(r, r.need(j, "gas", "gas"), m);
  const Json& calibrated = r.need(j, "calibrated", "calibrated");
  if (!calibrated.is_boolean()) r.fail("calibrated", "must be true or false");
  m.calibrated = calibrated.get<bool>();
  m.description = r.text(r.need(j, "description", "description"), "description");
  if (m.description.find_first_of("\r\n") != std::string::npos) r.fail("description", "must be one line");
  readRadii(r, r.need(j, "radii_A", "radii_A"), m);
  const Json& other = r.object(r.need(j, "other_elements", "other_elements"), "other_elements");
  m.radiusOffset = r.number(r.need(other, "radius_offset_A", "other_elements.radius_offset_A"), "other_elements.radius_offset_A");
  if (!std::isfinite(m.radiusOffset)) r.fail("other_elements.radius_offset_A", "must be finite");
  const Json& probe = r.need(j, "probe_radius_A", "probe_radius_A");
  if (!probe.is_null()) {
    const double radius = r.number(probe, "probe_radius_A");
    // Zero is allowed here, which is why positive() is not used.
    if (!(radius >= 0.0) || !std::isfinite(radius)) r.fail("probe_radius_A", probe.dump() + " must be a finite number >= 0 or null");
    m.probeRadius = radius;
  }
  const Json& fraction = r.need(j, "diffuse_fraction", "diffuse_fraction");
  m.diffuseFraction = r.number(fraction, "diffuse_fraction");
  if (!(m.diffuseFraction >= 0.0 && m.diffuseFraction <= 1.0)) r.fail("diffuse_fraction", fraction.dump() + " must lie in [0, 1]");
  m.reflection = r.choice(r.need(j, "reflection", "reflection"), "reflection", {"cosine", "mirror"});
  m.reemission = r.choice(r.need(j, "reemission", "reemission"), "reemission", {"thermal", "fixed", "incident"});
  m.centroidCharge = r.choice(r.need(j, "charge_placement", "charge_placement"), "charge_placement", {"centroid", "file"}) == "centroid";
  const Json& accuracy = r.object(r.need(j, "accuracy", "accuracy"), "accuracy");
  m.deltatenhance = r.positive(r.need(accuracy, "deltatenhance", "accuracy.deltatenhance"), "accuracy.deltatenhance");
  m.launchEnergy = r.positive(r.need(accuracy, "launch_energy_kT", "accuracy.launch_energy_kT"), "accuracy.launch_energy_kT");
  const auto provenance = j.find("provenance");
  // A missing provenance and an explicit null end up the same.
  m.provenance = provenance != j.end() ? *provenance : Json(nullptr);
  return m;
}

// Whole-number parts compare as numbers; anything else as text.
bool isWhole(const std::string& part) {
  // At most nine digits pass, so the value stays below 1000000000 and std::stol cannot overflow
  // even where long has 32 bits.
  return !part.empty() && part.size() < 10 && part.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

Model parseModel(const std::string& text, const std::string& origin) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::exception& e) {  // syntax errors and numbers out of range alike
    std::string what = e.what();
    // Newlines in the parser's message become spaces to keep the error on one line.
    for (char& c : what) c = c == '\n' ? ' ' : c;
    throw io::InputError(origin + ": not valid JSON: " + what);
  }
  return readModel(Reader{origin}, j);
}

Model readModelFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw io::InputError(path + ": cannot open the model file");
  std::ostringstream text;
  text << in.rdbuf();
  Model m = parseModel(text.str(), path);
  // parseModel leaves `source` empty, so each caller that knows where the text came from sets it
  // afterwards.
  m.source = path;
  return m;
}

const std::vector<Model>& embeddedModels() {
  // Initialization of a local static runs once even with concurrent first calls. If a model fails
  // to parse, the exception reaches the caller and the next call tries again.
  static const std::vector<Model> models = [] {
    std::vector<Model> list;
    for (const ModelFile& file : embeddedModelFiles()) {
      list.push_back(parseModel(file.text, std::string(file.name) + " (embedded)"));
      list.back().source = "embedded";
    }
    return list;
  }();
  return models;
}

const Model* findEmbeddedModel(const std::string& name) {
  for (const Model& m : embeddedModels()) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// Compares part by part and decides at the first difference. For "2027.9" and "2027.10" the first
// parts are equal, then 9 < 10 gives true, where a text comparison would give false. "1.2" is
// older than "1.2.1" because the left side runs out first; equal versions run out together and
// give false, as a strict ordering needs.
bool olderVersion(const std::string& a, const std::string& b) {
  std::istringstream left(a), right(b);
  std::string x, y;
  while (true) {
    const bool moreLeft = static_cast<bool>(std::getline(left, x, '.'));
    const bool moreRight = static_cast<bool>(std::getline(right, y, '.'));
    if (!moreLeft || !moreRight) return moreRight;  // a prefix is older
    if (x == y) continue;
    if (isWhole(x) && isWhole(y)) return std::stol(x) < std::stol(y);
    return x < y;
  }
}

// Gases are matched by preset pointer, not by text, so the caller's spelling need not equal the
// model's. An unknown gas gives a null preset, which skips every model and leads to the "elements"
// fallback.
const Model& defaultModel(const std::string& gas) {
  const GasPreset* preset = findGas(gas);
  const Model* best = nullptr;
  for (const Model& m : embeddedModels()) {
    if (!m.calibrated || !m.gas || preset == nullptr || findGas(*m.gas) != preset) continue;
    // Only a strictly newer version replaces the current best, so among equal versions the earlier
    // one in the list stays.
    if (best == nullptr || olderVersion(best->version, m.version)) best = &m;
  }
  if (best == nullptr) best = findEmbeddedModel("elements");
  if (best == nullptr) throw io::InputError("Quintarel was built without models/elements.json");
  return *best;
}

// Decides from the text alone, without touching the disk: "elements" is a model name, while
// "elements.json" and "./elements" are paths.
bool isModelPath(const std::string& value) {
  return value.find('/') != std::string::npos || (value.size() >= 5 && value.ends_with(".json"));
}

}  // namespace qt::physical
