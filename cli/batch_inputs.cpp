#include "cli/batch_inputs.h"

#if !defined(_WIN32)
#include <glob.h>
#endif

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

#include "io/input_error.h"
#include "io/structure.h"
#include "io/text.h"

namespace qt::cli {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string_view text) {
  std::string out;
  for (char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in || fs::is_directory(path)) io::failAt(path, 0, "cannot open the file");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A finite decimal number, the whole field (no hexadecimal, no "inf").
std::optional<double> numberOf(std::string_view field) {
  try {
    const double value = io::parseNumber(field, "", 0, "");
    if (std::isfinite(value)) return value;
  } catch (const io::InputError&) {
  }
  return std::nullopt;
}

std::vector<std::string_view> lines(const std::string& text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

bool hasGlob(const std::string& text) { return text.find_first_of("*?[") != std::string::npos; }

#if defined(_WIN32)
// Windows has no glob(): '*', '?' and '[...]' in the file name part, matched against the
// entries of its folder, in sorted order.
bool wildcardMatch(const char* p, const char* t) {
  for (; *p != '\0'; ++p, ++t) {
    if (*p == '*') {
      for (const char* rest = t;; ++rest) {
        if (wildcardMatch(p + 1, rest)) return true;
        if (*rest == '\0') return false;
      }
    }
    if (*t == '\0') return false;
    if (*p == '[') {
      const char* close = std::strchr(p + 1, ']');
      if (close == nullptr) {
        if (*t != '[') return false;
        continue;
      }
      bool hit = false;
      for (const char* c = p + 1; c < close; ++c) {
        if (c + 2 < close && c[1] == '-') {
          hit = hit || (*t >= c[0] && *t <= c[2]);
          c += 2;
        } else {
          hit = hit || *t == *c;
        }
      }
      if (!hit) return false;
      p = close;
    } else if (*p != '?' && *p != *t) {
      return false;
    }
  }
  return *t == '\0';
}

std::vector<std::string> expandGlob(const std::string& pattern) {
  const std::filesystem::path whole(pattern);
  const std::filesystem::path folder = whole.has_parent_path() ? whole.parent_path() : std::filesystem::path(".");
  if (hasGlob(folder.string())) throw io::InputError(pattern + ": patterns in folder names are not supported on Windows");
  const std::string name = whole.filename().string();
  std::vector<std::string> paths;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string candidate = entry.path().filename().string();
    if (wildcardMatch(name.c_str(), candidate.c_str())) {
      paths.push_back(whole.has_parent_path() ? (folder / candidate).string() : candidate);
    }
  }
  std::sort(paths.begin(), paths.end());
#else
std::vector<std::string> expandGlob(const std::string& pattern) {
  glob_t found{};
  const int rc = ::glob(pattern.c_str(), 0, nullptr, &found);
  std::vector<std::string> paths;
  if (rc == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
  }
  globfree(&found);
#endif
  if (paths.empty()) throw io::InputError(pattern + ": no file matches the pattern");
  return paths;
}

// One CSV record; fields may be double-quoted ("" inside is a quote).
std::vector<std::string> csvFields(std::string_view line, const std::string& path, int number) {
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"' && field.find_first_not_of(" \t") == std::string::npos) {
      quoted = true;
      field.clear();
    } else if (c == ',') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  if (quoted) io::failAt(path, number, "a quoted field is not closed");
  fields.push_back(field);
  for (std::string& f : fields) {  // trim blanks around unquoted text
    const std::size_t b = f.find_first_not_of(" \t"), e = f.find_last_not_of(" \t");
    f = b == std::string::npos ? std::string() : f.substr(b, e - b + 1);
  }
  return fields;
}

struct Source {
  std::string file;
  std::string where;  // "list.csv:4" or the input as given, for messages
  std::optional<std::string> id;
  std::optional<int> structure;
  std::optional<double> charge, weight, energy;
};

std::vector<Source> readList(const std::string& path) {
  const std::string text = readText(path);
  const auto all = lines(text);
  std::vector<Source> sources;
  std::map<std::string, std::size_t> column;
  const fs::path folder = fs::path(path).parent_path();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const int number = static_cast<int>(i + 1);
    const std::string_view line = all[i];
    if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#') continue;
    const std::vector<std::string> fields = csvFields(line, path, number);
    if (column.empty()) {
      for (std::size_t c = 0; c < fields.size(); ++c) {
        const std::string name = lower(fields[c]);
        if (name != "file" && name != "id" && name != "structure" && name != "charge" && name != "weight" && name != "energy") {
          io::failAt(path, number, "unknown column '" + fields[c] + "' (file, id, structure, charge, weight, energy)");
        }
        if (!column.emplace(name, c).second) io::failAt(path, number, "column '" + fields[c] + "' appears twice");
      }
      if (!column.count("file")) io::failAt(path, number, "the header must name a 'file' column");
      continue;
    }
    if (fields.size() != column.size()) {
      io::failAt(path, number, "expected " + std::to_string(column.size()) + " fields, found " + std::to_string(fields.size()));
    }
    Source s;
    s.where = path + ":" + std::to_string(number);
    auto cell = [&](const char* name) -> std::optional<std::string> {
      const auto it = column.find(name);
      if (it == column.end() || fields[it->second].empty()) return std::nullopt;
      return fields[it->second];
    };
    auto numeric = [&](const char* name) -> std::optional<double> {
      const auto text = cell(name);
      if (!text) return std::nullopt;
      const auto value = numberOf(*text);
      if (!value) io::failAt(path, number, std::string(name) + " '" + *text + "' is not a number");
      return value;
    };
    const auto file = cell("file");
    if (!file) io::failAt(path, number, "the file is missing");
    s.file = fs::path(*file).is_absolute() || folder.empty() ? *file : (folder / *file).string();
    s.id = cell("id");
    if (const auto k = numeric("structure")) {
      if (!(*k >= 1.0) || *k != static_cast<double>(static_cast<int>(*k))) {
        io::failAt(path, number, "structure must be a whole number from 1");
      }
      s.structure = static_cast<int>(*k);
    }
    s.charge = numeric("charge");
    if (s.charge && *s.charge == 0.0) io::failAt(path, number, "charge must be non-zero");
    s.weight = numeric("weight");
    if (s.weight && !(*s.weight >= 0.0)) io::failAt(path, number, "weight must be a number >= 0");
    s.energy = numeric("energy");
    sources.push_back(std::move(s));
  }
  if (sources.empty()) io::failAt(path, 0, "the list names no structure");
  return sources;
}

}  // namespace

std::optional<double> commentEnergy(const std::string& comment, const std::string& key) {
  const auto fields = io::splitFields(comment);
  if (fields.size() == 1) {
    if (auto value = numberOf(fields[0])) return value;
  }
  const std::string k = lower(key);
  // Split "key=value" and "key:value" into their parts too.
  std::string spaced;
  for (char c : comment) spaced += (c == '=' || c == ':' || c == ',') ? ' ' : c;
  const auto parts = io::splitFields(spaced);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (lower(parts[i]) == k) return numberOf(parts[i + 1]);
  }
  return std::nullopt;
}

FileStructures fileStructures(const std::string& path, const std::string& format, const std::string& energyKey,
                              bool (*interrupted)()) {
  const io::Format f = format.empty() ? io::formatFromPath(path) : io::parseFormat(format);
  // A file that is not there is the batch's error; a file the readers refuse is one
  // structure that fails (and is tried again by a second run).
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) io::failAt(path, 0, fs::exists(path, ec) ? "not a regular file" : "cannot open the file");
  io::Structure structure;
  FileStructures s;
  io::ReadOptions read;
  read.interrupted = interrupted;
  try {
    structure = io::readStructure(path, f, read);
  } catch (const io::InputError&) {
    if (interrupted != nullptr && interrupted()) throw;  // not the file's fault
    s.count = 1;
    s.numbers = {1};
    s.energies = {std::nullopt};
    return s;
  }
  const std::string key = lower(energyKey);
  for (const io::CoordinateSet& set : structure.sets) {
    std::optional<double> energy;
    if (f == io::Format::Xyz) energy = commentEnergy(set.name, energyKey);
    for (const auto& [name, value] : set.properties) {
      if (lower(name) != key) continue;
      const auto fields = io::splitFields(value);
      energy = fields.size() == 1 ? numberOf(fields[0]) : std::nullopt;
      if (!energy) {
        io::failAt(path, set.firstLine, structure.setKind + " " + std::to_string(set.number) + ": property <" + name + "> '" + value +
                                            "' is not a number");
      }
    }
    s.numbers.push_back(set.number);
    s.energies.push_back(energy);
  }
  s.count = static_cast<int>(structure.sets.size());
  return s;
}

std::string fileNameOf(const std::string& id) {
  std::string name;
  for (char c : id) {
    const bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '#' || c == '+' || c == '-';
    name += keep ? c : '_';
  }
  if (name.empty() || name.front() == '.') name.insert(name.begin(), '_');
  return name;
}

std::vector<BatchItem> collectItems(const std::vector<std::string>& inputs, const InputOptions& options) {
  std::vector<Source> sources;
  for (const std::string& input : inputs) {
    if (lower(fs::path(input).extension().string()) == ".csv") {
      for (Source& s : readList(input)) sources.push_back(std::move(s));
    } else if (hasGlob(input) && !fs::exists(input)) {
      for (const std::string& path : expandGlob(input)) sources.push_back({path, path, {}, {}, {}, {}, {}});
    } else {
      sources.push_back({input, input, {}, {}, {}, {}, {}});
    }
  }
  std::vector<BatchItem> items;
  std::map<std::string, std::string> idOwner, nameOwner;  // id, file name -> where it came from
  for (const Source& s : sources) {
    FileStructures found;
    try {
      if (options.interrupted != nullptr && options.interrupted()) io::failAt(s.where, 0, "interrupted while reading the inputs");
      found = fileStructures(s.file, options.format, options.energyKey, options.interrupted);
    } catch (const io::InputError& e) {
      if (s.where == s.file) throw;
      throw io::InputError(s.where + ": " + e.what());
    }
    const std::string base = s.id.value_or(fs::path(s.file).stem().string());
    // Structures are numbered as the file numbers them (PDB MODEL serials; otherwise 1, 2, ...).
    std::vector<std::size_t> chosen;
    for (std::size_t k = 0; k < found.numbers.size(); ++k) {
      if (!s.structure || found.numbers[k] == *s.structure) chosen.push_back(k);
    }
    if (chosen.empty()) {
      std::string numbers;
      for (std::size_t k = 0; k < found.numbers.size() && k < 10; ++k) numbers += (k == 0 ? "" : ", ") + std::to_string(found.numbers[k]);
      if (found.numbers.size() > 10) numbers += ", ...";
      throw io::InputError(s.where + ": structure " + std::to_string(*s.structure) + " is none of the " + std::to_string(found.count) +
                           " structure(s) of " + s.file + " (" + numbers + ")");
    }
    for (std::size_t k : chosen) {
      const int number = found.numbers[k];
      BatchItem item;
      item.id = (found.count > 1 && !(s.id && s.structure)) ? base + "#" + std::to_string(number) : base;
      item.file = s.file;
      item.structure = number;
      item.structuresInFile = found.count;
      item.charge = s.charge;
      item.weight = s.weight;
      item.energy = s.energy ? s.energy : found.energies[k];
      const std::string where = s.where + (found.count > 1 ? " (structure " + std::to_string(number) + ")" : "");
      if (const auto [it, fresh] = idOwner.emplace(item.id, where); !fresh) {
        throw io::InputError(where + ": id '" + item.id + "' is also the id of " + it->second +
                             " (ids come from file names; a CSV list can give distinct ids)");
      }
      if (const auto [it, fresh] = nameOwner.emplace(lower(fileNameOf(item.id)), item.id); !fresh) {
        throw io::InputError(where + ": id '" + item.id + "' and id '" + it->second + "' give the same result file name");
      }
      items.push_back(std::move(item));
    }
  }
  return items;
}

}  // namespace qt::cli
