// Running the program in-process from the tests: its exit code and both streams, and
// temporary input files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/app.h"

namespace qt::cli::test {

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

inline Outcome run(std::vector<std::string> args) {
  args.insert(args.begin(), "quintarel");
  std::ostringstream out, err;
  const int code = qt::cli::runApp(args, out, err, false);
  return {code, out.str(), err.str()};
}

// Files carry the running test's name and process: ctest runs the tests as parallel
// processes, and other build trees may run the same tests at the same time.
// They are removed when the test process ends.
inline std::string writeTemp(const std::string& name, const std::string& text) {
  static struct Written {
    std::vector<std::string> paths;
    ~Written() {
      for (const std::string& p : paths) std::remove(p.c_str());
    }
  } written;
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string tag = std::string(test->test_suite_name()) + "_" + test->name();
  for (char& c : tag) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  const std::string path = testing::TempDir() + tag + "_" + std::to_string(::getpid()) + "_" + name;
  std::ofstream(path) << text;
  written.paths.push_back(path);
  return path;
}

inline void expectRefusal(const Outcome& r, int code, const std::string& message) {
  EXPECT_EQ(r.code, code);
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line expected: " << r.err;
}

}  // namespace qt::cli::test
