// Entry of the quintarel program. Ctrl-C asks the running calculation to stop at its next
// poll; the program then reports the interruption and exits with 130.
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/comm.h"
#include "quintarel/quintarel.h"

namespace {

extern "C" void onInterrupt(int) { Quintarel_requestInterrupt(); }

}  // namespace

int main(int argc, char** argv) {
  const qt::cli::MpiSession mpi(argc, argv);
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);

  const std::vector<std::string> args(argv, argv + argc);
  const int code = qt::cli::runApp(args, std::cout, std::cerr, isatty(STDERR_FILENO) != 0, mpi.world());
  // Results that never reached their destination (a full disk, a closed pipe) are a failure.
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "quintarel: cannot write to standard output\n";
    return code == qt::cli::kExitOk ? qt::cli::kExitFailure : code;
  }
  return code;
}
