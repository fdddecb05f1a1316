#include "cli/plot.h"

#if defined(_WIN32)
#include <process.h>

#include <chrono>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "io/input_error.h"

namespace qt::cli {

// Generated from python/quintarel/plot.py.
extern const char* const kPlotScript;

namespace {

// QUINTAREL_PYTHON, else the interpreter the build found (Debian's /usr/bin/python3).
std::string interpreter() {
  const char* chosen = std::getenv("QUINTAREL_PYTHON");
  return chosen != nullptr && *chosen != '\0' ? chosen : QUINTAREL_PYTHON_DEFAULT;
}

#if defined(_WIN32)
// One argument of a Windows command line, quoted so that the C run-time's parser gives it
// back unchanged (backslashes before a quote, and at the end, doubled).
std::string quotedArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

// Runs the interpreter with `args`; its exit status (-1 when it cannot start).
int runPython(const std::vector<std::string>& args) {
  std::vector<std::string> all{quotedArgument(interpreter())};
  for (const std::string& arg : args) all.push_back(quotedArgument(arg));
  std::vector<const char*> argv;
  for (const std::string& arg : all) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  const intptr_t status = _spawnvp(_P_WAIT, interpreter().c_str(), argv.data());
  return status < 0 ? -1 : static_cast<int>(status);
}

// Makes a new folder named `pattern` with its six trailing X replaced (Windows has no mkdtemp).
bool makeUniqueFolder(std::string& pattern) {
  const std::string stem = pattern.substr(0, pattern.size() - 6);
  const auto seed = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = stem + std::to_string((seed + attempt * 7919u) % 1000000u);
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) {
      pattern = candidate;
      return true;
    }
  }
  return false;
}
#else
// Runs the interpreter with `args`; its exit status (-1 when it cannot start).
int runPython(const std::vector<std::string>& args) {
  std::vector<std::string> all{interpreter()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool makeUniqueFolder(std::string& pattern) { return mkdtemp(pattern.data()) != nullptr; }
#endif

bool endsWith(std::string text, const char* suffix) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.ends_with(suffix);
}

// A private folder for the script and the document, removed on every way out.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quintarel-plot-XXXXXX").string();
    if (!makeUniqueFolder(pattern)) throw io::InputError("--plot: cannot make a temporary folder");
    path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace

bool plotFileName(const std::string& path) { return endsWith(path, ".png") || endsWith(path, ".svg"); }

void checkPlotting() {
  if (runPython({"-c", "import matplotlib, numpy"}) != 0) {
    throw io::InputError("--plot: " + interpreter() + " cannot import matplotlib and numpy (Debian: python3-matplotlib)");
  }
}

void writePlot(const physical::Json& document, const std::string& path) {
  const TempDir folder;
  const std::string script = (folder.path / "plot.py").string(), json = (folder.path / "result.json").string();
  std::ofstream(script) << kPlotScript;
  std::ofstream(json) << document.dump();
  if (const int status = runPython({script, json, path}); status != 0) {
    throw io::InputError("--plot: drawing " + path + " failed (" + interpreter() + " exit status " + std::to_string(status) + ")");
  }
}

}  // namespace qt::cli
