// Entry of the quintarel program. Ctrl-C asks the running calculation to stop at its next
// poll; the program then reports the interruption and exits with 130.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/comm.h"
#include "quintarel/quintarel.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

extern "C" void onInterrupt(int) {
  if (qt::cli::stopEndsAtOnce()) {
    // Nothing is computed yet and the stage has no point where it could stop.
    static const char message[] = "\nquintarel: interrupted while building conformers\n";
#if defined(_WIN32)
    (void)!_write(2, message, sizeof message - 1);
#else
    (void)!write(STDERR_FILENO, message, sizeof message - 1);
#endif
    _exit(130);
  }
  qt::cli::requestStop();
  Quintarel_requestInterrupt();
}

void installInterruptHandler() {
#if defined(_WIN32)
  // The C run-time calls the handler on a thread of its own at Ctrl-C; the request is a flag.
  std::signal(SIGINT, onInterrupt);
#else
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
#endif
}

bool stderrIsTerminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const qt::cli::MpiSession mpi(argc, argv);
  if (!mpi.failure().empty()) {
    // Every rank fails alike; the first says why.
    if (qt::cli::MpiSession::firstByLauncher()) std::cerr << "quintarel: " << mpi.failure() << "\n";
    return qt::cli::kExitFailure;
  }
  installInterruptHandler();

  const std::vector<std::string> args(argv, argv + argc);
  const int code = qt::cli::runApp(args, std::cout, std::cerr, stderrIsTerminal(), mpi.world());
  // Results that never reached their destination (a full disk, a closed pipe) are a failure.
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "quintarel: cannot write to standard output\n";
    return code == qt::cli::kExitOk ? qt::cli::kExitFailure : code;
  }
  return code;
}
