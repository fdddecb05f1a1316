// The regression cases: every folder here holds case.json (the 27 kernel inputs by name, as
// `quintarel raw` reads them) and expected.txt (every result as its IEEE bit pattern, with
// the value beside it for the reader). Each case runs on 1 and on 15 threads; both must give
// the expected bits exactly.
//
// A deliberate change of the results (a mended fault) is recorded by running
//     QUINTAREL_UPDATE_REFERENCE=1 build/tests/regression/regression_tests
// and committing the rewritten expected.txt files with the change that explains them. A new
// case is a new folder with its case.json; the same command writes its expected.txt.
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/raw.h"
#include "physical/kernel_call.h"

namespace {

namespace fs = std::filesystem;
using qt::physical::KernelResults;

const char* const kHeader =
    "# The results of case.json: <result> <IEEE double bits, hex> <the value, %.17g>. The hex\n"
    "# is compared bit for bit; rewrite with QUINTAREL_UPDATE_REFERENCE=1 (see CONTRIBUTING.md).\n";

bool updating() {
  const char* update = std::getenv("QUINTAREL_UPDATE_REFERENCE");
  return update != nullptr && std::string(update) == "1";
}

// The case folders, sorted, so that the test names are stable.
std::vector<std::string> caseNames() {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(QUINTAREL_REGRESSION_DIR)) {
    if (entry.is_directory() && fs::exists(entry.path() / "case.json")) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One result: its name, bit pattern and value.
struct Entry {
  std::string name;
  uint64_t bits = 0;
  double value = 0.0;
};

Entry entry(std::string name, double value) {
  Entry e{std::move(name), 0, value};
  std::memcpy(&e.bits, &value, sizeof value);
  return e;
}

// out1 column by column, then out2..out12 and out16 (out13..out15 are not kernel results).
std::vector<Entry> entries(const KernelResults& r) {
  std::vector<Entry> list;
  for (int c = 0; c < 3; ++c) {
    for (int row = 0; row < r.rotations; ++row) {
      list.push_back(entry("out1(" + std::to_string(row + 1) + "," + std::to_string(c + 1) + ")", r.out1At(row, c)));
    }
  }
  for (int k = 2; k <= 16; ++k) {
    if (k < 13 || k > 15) list.push_back(entry("out" + std::to_string(k), r.out[static_cast<std::size_t>(k)]));
  }
  return list;
}

std::string line(const Entry& e) {
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, "%s %016" PRIx64 " %.17g", e.name.c_str(), e.bits, e.value);
  return buffer;
}

// expected.txt: "<result> <hex> <value>" lines after '#' comments; the value is for the reader.
std::vector<Entry> readExpected(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("missing " + path.string() + " (QUINTAREL_UPDATE_REFERENCE=1 writes it)");
  std::vector<Entry> list;
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    if (text.empty() || text[0] == '#') continue;
    char name[64];
    char hex[32];
    if (std::sscanf(text.c_str(), "%63s %31s", name, hex) != 2 || std::strlen(hex) != 16) {
      throw std::runtime_error(path.string() + ":" + std::to_string(number) + ": expected '<result> <16 hex digits> <value>'");
    }
    Entry e{name, std::strtoull(hex, nullptr, 16), 0.0};
    std::memcpy(&e.value, &e.bits, sizeof e.value);
    list.push_back(e);
  }
  return list;
}

class Regression : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { savedThreads_ = omp_get_max_threads(); }
  void TearDown() override { omp_set_num_threads(savedThreads_); }
  int savedThreads_ = 1;
};

TEST_P(Regression, ResultsMatchExpected) {
  const fs::path folder = fs::path(QUINTAREL_REGRESSION_DIR) / GetParam();
  const qt::physical::KernelInputs inputs = qt::cli::readRawCase((folder / "case.json").string());

  std::vector<Entry> computed;
  for (int threads : {1, 15}) {
    omp_set_num_threads(threads);
    const qt::physical::KernelCall call = qt::physical::callKernel(inputs);
    ASSERT_TRUE(call.errorId.empty()) << call.errorId << ": " << call.errorMessage;
    std::vector<Entry> list = entries(call.results);
    if (threads == 1) {
      computed = std::move(list);
      continue;
    }
    ASSERT_EQ(list.size(), computed.size());
    for (std::size_t k = 0; k < list.size(); ++k) {
      EXPECT_EQ(list[k].bits, computed[k].bits) << "15 threads differ from 1: " << line(list[k]) << " vs " << line(computed[k]);
    }
  }

  const fs::path expectedPath = folder / "expected.txt";
  if (updating()) {
    std::ofstream out(expectedPath);
    out << kHeader;
    for (const Entry& e : computed) out << line(e) << '\n';
    ASSERT_TRUE(out.flush()) << "cannot write " << expectedPath;
    GTEST_SKIP() << "rewritten: " << expectedPath;
  }

  const std::vector<Entry> expected = readExpected(expectedPath);
  ASSERT_EQ(computed.size(), expected.size()) << "results of " << expectedPath;
  for (std::size_t k = 0; k < computed.size(); ++k) {
    EXPECT_EQ(computed[k].name, expected[k].name);
    EXPECT_EQ(computed[k].bits, expected[k].bits)
        << computed[k].name << ": computed " << line(computed[k]) << ", expected " << line(expected[k]);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Regression, ::testing::ValuesIn(caseNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
