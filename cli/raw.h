// Raw mode: the 27 kernel inputs by name from a JSON object, checked as the host gateway
// checks its arguments, and the 16 results as JSON.
#pragma once

#include <string>

#include "physical/inputs.h"
#include "physical/results.h"

namespace qt::cli {

using physical::Json;
using physical::KernelInputs;

// Checks, in this order: the case is an object holding exactly the 27 inputs (the first
// missing one, else the first unknown key, is named); then each input in argument order is
// a real scalar (a JSON number, or "NaN", "Infinity", "-Infinity"), and DATA_atoms a
// two-dimensional table of such numbers given as rows, of at most 150000 rows and 7
// columns ([] is the 0 x 0 table). Throws qt::io::InputError "<source>: input '<name>': ..."
// for the first failure.
KernelInputs rawInputs(const Json& caseJson, const std::string& source);

// Reads and parses the file, then rawInputs. Throws qt::io::InputError on an unreadable file
// or invalid JSON (with the parser's line and column).
KernelInputs readRawCase(const std::string& path);

}  // namespace qt::cli
