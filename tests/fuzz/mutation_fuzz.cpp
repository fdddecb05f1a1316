// A bounded, seeded mutation fuzzer of the structure readers, the ion builder and the raw
// JSON reader, run under the sanitizers: every input either reads or is refused with a
// one-line input error. Deterministic from its seed; stops after a fixed number of inputs
// or a time budget, whichever comes first.
//
//   quintarel_fuzz ITERATIONS SECONDS SEED_DIR...   (a seed's extension picks its reader)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "physical/ion.h"
#include "cli/raw.h"
#include "io/input_error.h"
#include "io/structure.h"

namespace {

struct Seed {
  std::string name;
  std::string text;
};

// splitmix64: small, fast and the same everywhere.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

// Tokens that readers tend to get wrong.
const std::vector<std::string> kTokens = {
    "1e308", "-1e308", "1e400", "nan", "NaN", "inf", "-inf", "0x10", "-0", "1e-320", "999999999999", "-1",
    "0", "2147483648", "\xEF\xBB\xBF", "\r", "\r\n", "\n\n", "\t", " ", "MODEL     1\n", "ENDMDL\n", "END\n",
    "ATOM      1  C   ALA A   1       0.000   0.000   0.000  1.00  0.00           C\n", "\"", "{", "}", "[", "]",
    ",", ":", "\"DATA_atoms\"", "\"n_rotations\": 1e300", "[[0,0,0,1e308]]", "Xx", "C", "H", "12.000",
    "ang", "au", "calc", "equal", "none", std::string(1, '\0'), "\xFF\xFE"};

std::string mutate(const std::string& seed, Random& rng) {
  std::string s = seed;
  const std::size_t edits = 1 + rng.below(8);
  for (std::size_t e = 0; e < edits; ++e) {
    const std::size_t at = rng.below(s.size() + 1);
    switch (rng.below(6)) {
      case 0:  // flip a byte
        if (!s.empty()) s[rng.below(s.size())] ^= static_cast<char>(1 + rng.below(255));
        break;
      case 1:  // delete a run
        if (!s.empty()) s.erase(rng.below(s.size()), 1 + rng.below(16));
        break;
      case 2:  // insert a token
        s.insert(at, kTokens[rng.below(kTokens.size())]);
        break;
      case 3: {  // replace the token (field) at a position
        std::size_t begin = at, end = at;
        while (begin > 0 && s[begin - 1] != ' ' && s[begin - 1] != '\n') --begin;
        while (end < s.size() && s[end] != ' ' && s[end] != '\n') ++end;
        s.replace(begin, end - begin, kTokens[rng.below(kTokens.size())]);
        break;
      }
      case 4: {  // repeat a line
        const std::size_t begin = s.rfind('\n', at == 0 ? 0 : at - 1);
        const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
        const std::size_t end = s.find('\n', from);
        const std::string line = s.substr(from, end == std::string::npos ? std::string::npos : end - from + 1);
        if (s.size() < 100000) s.insert(from, line);
        break;
      }
      default:  // cut the text short
        s.resize(at);
        break;
    }
  }
  return s;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int failures = 0;

void report(const Seed& seed, const std::string& input, const std::string& what) {
  ++failures;
  std::cerr << "fuzz: " << seed.name << ": " << what << "\n--- input ---\n" << input << "\n-------------\n";
}

// One input through the reader of its format (and the ion builder), or the raw reader.
void exercise(const Seed& seed, const std::string& input, const std::string& path) {
  {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << input;
  }
  try {
    if (seed.name.ends_with(".json")) {
      qt::cli::readRawCase(path);
    } else {
      const qt::io::Structure structure = qt::io::readStructure(path, qt::io::formatFromPath(seed.name));
      for (std::size_t set = 0; set < structure.sets.size() && set < 3; ++set) {
        qt::physical::buildIon(structure, set, qt::physical::IonOptions{});
      }
    }
  } catch (const qt::io::InputError& e) {
    const std::string message = e.what();
    if (message.empty() || message.find('\n') != std::string::npos) report(seed, input, "not a one-line error: " + message);
  } catch (const std::exception& e) {
    report(seed, input, std::string("unexpected exception: ") + e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: quintarel_fuzz ITERATIONS SECONDS SEED_DIR...\n";
    return 2;
  }
  const long iterations = std::stol(argv[1]);
  const double seconds = std::stod(argv[2]);
  std::vector<Seed> seeds;
  for (int k = 3; k < argc; ++k) {
    for (const auto& entry : std::filesystem::directory_iterator(argv[k])) {
      if (entry.is_regular_file()) seeds.push_back({entry.path().filename().string(), readFile(entry.path())});
    }
  }
  std::sort(seeds.begin(), seeds.end(), [](const Seed& a, const Seed& b) { return a.name < b.name; });
  if (seeds.empty()) {
    std::cerr << "fuzz: no seeds\n";
    return 2;
  }
  const std::string dir = std::filesystem::temp_directory_path() / ("quintarel_fuzz_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Random rng{20261224};
  const auto start = std::chrono::steady_clock::now();
  long done = 0;
  for (; done < iterations; ++done) {
    if (done % 256 == 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) break;
    const Seed& seed = seeds[static_cast<std::size_t>(done) % seeds.size()];
    // Each input keeps its seed's extension, which picks the reader.
    exercise(seed, mutate(seed.text, rng), dir + "/input_" + seed.name);
  }
  std::filesystem::remove_all(dir);
  std::cout << "fuzz: " << done << " inputs from " << seeds.size() << " seeds, " << failures << " failures\n";
  return failures == 0 ? 0 : 1;
}
