// The quintarel program: argument parsing, the physical and the raw mode, and output.
// Everything is written to the given streams only after the whole run has succeeded, so a
// failure leaves no partial output on `out`.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "cli/comm.h"

namespace qt::io {
struct Structure;
}

namespace qt::cli {

inline constexpr const char* kVersion = "0.1.0";

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;     // unreadable or invalid input, kernel refusal
inline constexpr int kExitUsage = 2;       // unknown option, bad option value
inline constexpr int kExitInterrupted = 130;

// args[0] is the program name. `progress` allows the progress bar on `err` (the caller
// passes true when standard error is a terminal).
// Ctrl-C: stops a reading in progress (the kernel has its own interrupt). Safe in a signal handler.
void requestStop();
// Whether requestStop was called (Ctrl-C), for stages the kernel cannot see.
bool stopWasRequested();
// True while the program is at a stage that cannot stop at a poll and has nothing to keep
// (conformers of --smiles being built): the Ctrl-C handler then ends the program at once.
// Safe in a signal handler.
bool stopEndsAtOnce();

int runApp(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress);
// The same, as one of the processes of an MPI launch (`comm`): `quintarel batch` shares its
// structures among them.
int runApp(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress, const Comm& comm);

// The structure file read last and how it was read: `quintarel batch` computes the structures
// of one file one after another, and without it every one of them would read the whole file
// again (a file of 1000 conformers would be read 1000 times).
struct ReadCache {
  std::string key;
  std::shared_ptr<const io::Structure> structure;
};
int runApp(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress, const Comm& comm,
           ReadCache* cache);

// The physical mode's options that take a value (long and short names), for `batch`, which
// passes them on.
std::vector<std::string> physicalValueOptions();

}  // namespace qt::cli
