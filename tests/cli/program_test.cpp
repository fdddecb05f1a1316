// The program as built and the program's code linked into a test: the program links BLAS and
// LAPACK its own way (static archives, cli/CMakeLists.txt), the tests the shared libraries.
// Both must give the same results to the last bit, with random and with axis orientations
// (the eigenvalues are LAPACK's).
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/app_helpers.h"

namespace {

// The JSON without the lines that differ from run to run (times, threads).
std::string comparable(const std::string& json) {
  std::istringstream lines(json);
  std::string kept, line;
  while (std::getline(lines, line)) {
    if (line.find("wall_time") == std::string::npos && line.find("\"threads\"") == std::string::npos) kept += line + "\n";
  }
  return kept;
}

std::string runProgram(const std::vector<std::string>& args) {
  std::string command = QUINTAREL_PROGRAM;
  for (const std::string& a : args) command += " '" + a + "'";
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

TEST(Program, GivesTheResultsOfTheCodeLinkedIntoTheTests) {
  const std::string water = std::string(QUINTAREL_CLI_FIXTURES) + "/water_ion.xyz";
  const std::string ammonium = std::string(QUINTAREL_CLI_FIXTURES) + "/ammonium.pdb";
  const std::vector<std::vector<std::string>> cases = {
      {water, "--ion-mass", "50", "-n", "300", "--target-error", "5%", "-j", "3"},
      {water, "--ion-mass", "50", "-n", "300", "--axes"},
      {ammonium, "-g", "He", "-n", "200", "--axes", "--boxdomain", "1", "-j", "2"},
  };
  for (std::vector<std::string> args : cases) {
    args.insert(args.end(), {"--json", "-q"});
    const qt::cli::test::Outcome linked = qt::cli::test::run(args);
    ASSERT_EQ(linked.code, 0) << linked.err;
    const std::string program = runProgram(args);
    ASSERT_NE(program.find("\"ccs_A2\""), std::string::npos) << args[0] << ": " << program;
    EXPECT_EQ(comparable(program), comparable(linked.out)) << args[0] << " " << args[args.size() - 3];
  }
}

}  // namespace
