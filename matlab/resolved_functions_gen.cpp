// Build step: writes the module's resolved-functions record as a C++ source.
//
//   resolved_functions_gen <inputs> <names> <output.cpp>
//
// <inputs> lists, one a line, "main <path>" (the kernel's main source), "library <key> <path>"
// (the file a library key of the names table resolves to), "source <path>" (a source file
// of the module), "root <path>" (the source tree) and "stamps host" or "stamps none".
// <names> is the table of outside functions (resolved_names.txt). For every source file and
// every name it calls, one element: the lines of the calls, the library file, its time stamp
// and CRC-32, the source's time stamp, the argument types.
//
// "stamps host" records what the build machine has: absolute paths, the files' modification
// times, the libraries' CRC-32 and the build time. "stamps none" keeps the record a function
// of the sources alone, so that the same sources give the same module: paths relative to the
// source tree, library file names without their folder, checksums 0, and every time the one
// of SOURCE_DATE_EPOCH (seconds since 1970-01-01 UTC; 0 when unset).
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "matlab/resolved_functions.h"

namespace {

using qt::matlab::ResolvedFunction;

struct NameEntry {
  std::string name;
  std::string library;
  std::string dominantType;
  std::vector<std::string> rhs;
  std::vector<std::string> lhs;
};

struct LibraryFile {
  std::string path;
  std::uint64_t timeNs;
  std::uint32_t checksum;
};

struct Inputs {
  std::string mainSource;
  std::map<std::string, std::string> libraries;
  std::vector<std::string> sources;
  std::string root;
  bool hostStamps = true;
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "resolved_functions_gen: %s\n", message.c_str());
  std::exit(1);
}

std::string restOfLine(std::istringstream& in) {
  std::string rest;
  std::getline(in >> std::ws, rest);
  return rest;
}

Inputs readInputs(const std::string& path) {
  std::ifstream file(path);
  if (!file) fail("cannot read " + path);
  Inputs inputs;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream in(line);
    std::string kind;
    if (!(in >> kind)) continue;
    if (kind == "main") {
      inputs.mainSource = restOfLine(in);
    } else if (kind == "library") {
      std::string key;
      in >> key;
      inputs.libraries[key] = restOfLine(in);
    } else if (kind == "source") {
      inputs.sources.push_back(restOfLine(in));
    } else if (kind == "root") {
      inputs.root = restOfLine(in);
    } else if (kind == "stamps") {
      const std::string value = restOfLine(in);
      if (value != "host" && value != "none") fail("stamps must be host or none: " + line);
      inputs.hostStamps = value == "host";
    } else {
      fail("unknown input line: " + line);
    }
  }
  std::sort(inputs.sources.begin(), inputs.sources.end());
  inputs.sources.erase(std::unique(inputs.sources.begin(), inputs.sources.end()), inputs.sources.end());
  return inputs;
}

std::vector<std::string> typeList(const std::string& text) {
  std::vector<std::string> items;
  if (text == "-") return items;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) items.push_back(item);
  return items;
}

std::vector<NameEntry> readNames(const std::string& path) {
  std::ifstream file(path);
  if (!file) fail("cannot read " + path);
  std::vector<NameEntry> names;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    NameEntry entry;
    std::string rhs, lhs;
    if (!(in >> entry.name >> entry.library >> entry.dominantType >> rhs >> lhs)) fail("bad names line: " + line);
    if (entry.dominantType == "-") entry.dominantType.clear();
    entry.rhs = typeList(rhs);
    entry.lhs = typeList(lhs);
    names.push_back(entry);
  }
  return names;
}

std::uint64_t modificationTimeNs(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) fail("cannot stat " + path);
  return static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(status.st_mtim.tv_nsec);
}

std::uint32_t fileCrc32(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) fail("cannot read " + path);
  std::vector<char> buffer(1 << 16);
  uLong crc = crc32(0L, Z_NULL, 0);
  while (file) {
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(file.gcount()));
  }
  return static_cast<std::uint32_t>(crc);
}

// The source with comments and the insides of string and character literals blanked, so that
// only code is searched; line breaks are kept.
std::vector<std::string> codeLines(const std::string& path) {
  std::ifstream file(path);
  if (!file) fail("cannot read " + path);
  std::vector<std::string> lines;
  bool inBlockComment = false;
  std::string line;
  while (std::getline(file, line)) {
    char quote = 0;
    for (std::size_t k = 0; k < line.size(); ++k) {
      if (inBlockComment) {
        if (line.compare(k, 2, "*/") == 0) {
          inBlockComment = false;
          line[k] = line[k + 1] = ' ';
          ++k;
        } else {
          line[k] = ' ';
        }
      } else if (quote != 0) {
        if (line[k] == '\\' && k + 1 < line.size()) {
          line[k] = line[k + 1] = ' ';
          ++k;
        } else if (line[k] == quote) {
          quote = 0;
        } else {
          line[k] = ' ';
        }
      } else if (line.compare(k, 2, "//") == 0) {
        line.erase(k);
      } else if (line.compare(k, 2, "/*") == 0) {
        inBlockComment = true;
        line[k] = line[k + 1] = ' ';
        ++k;
      } else if (line[k] == '"' || line[k] == '\'') {
        quote = line[k];
      }
    }
    lines.push_back(line);
  }
  return lines;
}

bool isIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True when the line calls name: the whole identifier followed by "(", not as a member.
bool callsName(const std::string& line, const std::string& name) {
  for (std::size_t at = line.find(name); at != std::string::npos; at = line.find(name, at + 1)) {
    if (at > 0 && (isIdentifierChar(line[at - 1]) || line[at - 1] == '.' || line[at - 1] == '>')) continue;
    std::size_t next = at + name.size();
    if (next < line.size() && isIdentifierChar(line[next])) continue;
    while (next < line.size() && line[next] == ' ') ++next;
    if (next < line.size() && line[next] == '(') return true;
  }
  return false;
}

// SOURCE_DATE_EPOCH in seconds; 0 when unset.
std::uint64_t sourceDateEpoch() {
  const char* text = std::getenv("SOURCE_DATE_EPOCH");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const unsigned long long seconds = std::strtoull(text, &end, 10);
  if (*end != '\0') fail(std::string("SOURCE_DATE_EPOCH is not a number of seconds: ") + text);
  return seconds;
}

// The path as the record names it: relative to the source tree without host stamps.
std::string recordedPath(const Inputs& inputs, const std::string& path) {
  if (inputs.hostStamps) return path;
  if (inputs.root.empty()) fail("no source tree (root) given");
  const std::string relative = std::filesystem::path(path).lexically_relative(inputs.root).generic_string();
  if (relative.empty() || relative.rfind("..", 0) == 0) fail(path + " lies outside the source tree " + inputs.root);
  return relative;
}

std::vector<ResolvedFunction> resolve(const Inputs& inputs, const std::vector<NameEntry>& names) {
  const std::uint64_t epochNs = sourceDateEpoch() * 1000000000u;
  std::map<std::string, LibraryFile> libraries;
  for (const auto& [key, path] : inputs.libraries) {
    const std::string real = std::filesystem::canonical(path).string();
    libraries[key] = inputs.hostStamps
                         ? LibraryFile{real, modificationTimeNs(real), fileCrc32(real)}
                         : LibraryFile{std::filesystem::path(real).filename().string(), epochNs, 0};
  }
  std::vector<ResolvedFunction> functions;
  for (const std::string& source : inputs.sources) {
    const std::vector<std::string> lines = codeLines(source);
    const std::uint64_t sourceTime = inputs.hostStamps ? modificationTimeNs(source) : epochNs;
    for (const NameEntry& entry : names) {
      std::vector<double> calls;
      for (std::size_t k = 0; k < lines.size(); ++k) {
        if (callsName(lines[k], entry.name)) calls.push_back(static_cast<double>(k + 1));
      }
      if (calls.empty()) continue;
      const auto library = libraries.find(entry.library);
      if (library == libraries.end()) fail("no file given for library " + entry.library);
      ResolvedFunction r;
      r.context = recordedPath(inputs, source);
      r.lineNumbers = calls;
      r.name = entry.name;
      r.dominantType = entry.dominantType;
      r.resolved = library->second.path;
      r.fileTimeLo = static_cast<std::uint32_t>(library->second.timeNs);
      r.fileTimeHi = static_cast<std::uint32_t>(library->second.timeNs >> 32);
      r.mFileTimeLo = static_cast<std::uint32_t>(sourceTime);
      r.mFileTimeHi = static_cast<std::uint32_t>(sourceTime >> 32);
      r.fileCheckSum = library->second.checksum;
      r.rhs = entry.rhs;
      r.lhs = entry.lhs;
      functions.push_back(std::move(r));
    }
  }
  return functions;
}

std::string cppString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Local time as a serial day number: day 1 is 1 January of year 0, so 1 January 1970 is
// day 719529.
double serialDayNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const double localSeconds = static_cast<double>(now) + static_cast<double>(local.tm_gmtoff);
  return 719529.0 + localSeconds / 86400.0;
}

void writeSource(const std::string& path, const Inputs& inputs, const std::vector<ResolvedFunction>& functions) {
  const double timeStamp =
      inputs.hostStamps ? serialDayNow() : 719529.0 + static_cast<double>(sourceDateEpoch()) / 86400.0;
  const std::string text = qt::matlab::serialise(functions);
  const std::vector<std::string> chunks = qt::matlab::packChunks(text);
  if (chunks.empty()) fail("compression failed");
  std::ofstream out(path);
  if (!out) fail("cannot write " + path);
  out << "// Generated at build time by resolved_functions_gen; do not edit.\n"
      << "#include \"matlab/resolved_functions.h\"\n\n"
      << "namespace qt::matlab {\n\n"
      << "// " << functions.size() << " resolved functions.\n"
      << "const char* const kResolvedFunctionChunks[] = {\n";
  for (const std::string& chunk : chunks) out << "    \"" << chunk << "\",\n";
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%.17g", timeStamp);
  out << "};\n"
      << "const std::size_t kResolvedFunctionBytes = " << text.size() << ";\n"
      << "const char kKernelSourcePath[] = " << cppString(recordedPath(inputs, inputs.mainSource)) << ";\n"
      << "const double kBuildTimeStamp = " << stamp << ";\n\n"
      << "}  // namespace qt::matlab\n";
  if (!out) fail("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: resolved_functions_gen <inputs> <names> <output.cpp>");
  const Inputs inputs = readInputs(argv[1]);
  if (inputs.mainSource.empty()) fail("no main source given");
  const std::vector<NameEntry> names = readNames(argv[2]);
  writeSource(argv[3], inputs, resolve(inputs, names));
  return 0;
}
