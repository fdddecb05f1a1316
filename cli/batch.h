// `quintarel batch INPUT... --output DIR`: every structure of the inputs computed with the
// physical mode's options and its own seed, one JSON result per structure in DIR/results
// (written when done, so that a second run resumes), DIR/summary.csv and the ensemble's
// statistics in DIR/ensemble.json. Under MPI the structures are shared among the ranks.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cli/comm.h"

namespace qt::cli {

// args[0] is the program name, args[1] "batch".
int runBatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress, const Comm& comm);

}  // namespace qt::cli
