/*
 * Turns a JSON case into the kernel's input record, or throws on the first thing that does not
 * fit. readRawCase loads the whole file into memory, parses it and hands the document to
 * rawInputs, with the path as the prefix of error texts. rawInputs settles the set of keys before
 * it looks at a value, then converts the inputs by position through scalarInput or tableInput.
 * Both leave it to realValue to decide what counts as a number.
 */
#include "cli/raw.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "io/input_error.h"

namespace qt::cli {
namespace {

using namespace qt::physical;

[[noreturn]] void refuse(const std::string& source, const char* name, const std::string& what) {
  throw io::InputError(source + ": input '" + name + "': " + what);
}

// A real double: a JSON number, or one of the names of the IEEE special values.
bool realValue(const Json& value, double& out) {
  if (value.is_number()) {
    out = value.get<double>();
    return true;
  }
  // The spelling must match exactly: "nan" or "+Infinity" is refused like any other text, and out
  // then keeps its old value.
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text == "NaN") out = std::numeric_limits<double>::quiet_NaN();
    else if (text == "Infinity") out = std::numeric_limits<double>::infinity();
    else if (text == "-Infinity") out = -std::numeric_limits<double>::infinity();
    else return false;
    return true;
  }
  return false;
}

double scalarInput(const Json& value, const std::string& source, const char* name) {
  double out = 0.0;
  if (!realValue(value, out)) {
    refuse(source, name, std::string("must be a real double scalar (a number, \"NaN\", \"Infinity\" or \"-Infinity\"), found ") +
                             value.type_name());
  }
  return out;
}

AtomTable tableInput(const Json& value, const std::string& source) {
  const char* name = kInputNames[DATA_atoms];
  if (!value.is_array()) refuse(source, name, std::string("must be an array of rows, found ") + value.type_name());
  AtomTable table;
  // Checked before the cast to int and before any storage is reserved for the table.
  if (value.size() > static_cast<std::size_t>(kMaxTableRows)) {
    refuse(source, name, std::to_string(value.size()) + " rows: at most " + std::to_string(kMaxTableRows));
  }
  table.rows = static_cast<int>(value.size());
  for (std::size_t r = 0; r < value.size(); ++r) {
    const Json& row = value[r];
    const std::string where = "row " + std::to_string(r + 1);
    if (!row.is_array()) refuse(source, name, where + " must be an array of numbers");
    // The first row fixes the width, and only then can the storage be sized; each later row has to
    // match it. [[], []] passes as a 2 x 0 table.
    if (r == 0) {
      if (row.size() > static_cast<std::size_t>(kMaxTableColumns)) {
        refuse(source, name, std::to_string(row.size()) + " columns: at most " + std::to_string(kMaxTableColumns));
      }
      table.cols = static_cast<int>(row.size());
      table.data.assign(static_cast<std::size_t>(table.rows) * table.cols, 0.0);
    } else if (row.size() != static_cast<std::size_t>(table.cols)) {
      refuse(source, name, where + " has " + std::to_string(row.size()) + " columns, row 1 has " + std::to_string(table.cols));
    }
    for (int c = 0; c < table.cols; ++c) {
      double entry = 0.0;
      if (!realValue(row[static_cast<std::size_t>(c)], entry)) {
        refuse(source, name, where + ", column " + std::to_string(c + 1) + " is not a real number");
      }
      // Column-major: with 3 rows, row 2 column 3 (r = 1, c = 2) lands at 1 + 3 * 2 = 7.
      table.data[r + static_cast<std::size_t>(table.rows) * c] = entry;
    }
  }
  // For [] the loop that sets cols does not run.
  if (table.rows == 0) table.cols = 0;
  return table;
}

}  // namespace

KernelInputs rawInputs(const Json& caseJson, const std::string& source) {
  if (!caseJson.is_object()) throw io::InputError(source + ": the case must be a JSON object of the 27 kernel inputs");
  // Missing names are looked for first, so a misspelled key is reported as the absence of the
  // right name, not as an unknown key.
  for (const char* name : kInputNames) {
    if (!caseJson.contains(name)) {
      throw io::InputError(source + ": input '" + name + "' is missing (the case must name all 27 kernel inputs)");
    }
  }
  for (const auto& item : caseJson.items()) {
    bool known = false;
    for (const char* name : kInputNames) known = known || item.key() == name;
    if (!known) throw io::InputError(source + ": unknown input '" + item.key() + "' (the kernel takes 27 named inputs)");
  }
  KernelInputs in;
  for (int i = 0; i < kInputCount; ++i) {
    const char* name = kInputNames[static_cast<std::size_t>(i)];
    if (i == DATA_atoms) {
      in.atoms = tableInput(caseJson.at(name), source);
    } else {
      in.scalar[static_cast<std::size_t>(i)] = scalarInput(caseJson.at(name), source, name);
    }
  }
  return in;
}

KernelInputs readRawCase(const std::string& path) {
  std::error_code error;
  // The error_code overload does not throw: a path that does not exist gives false here and is
  // reported by the open below.
  if (std::filesystem::is_directory(path, error)) throw io::InputError(path + ": is a directory, not a case file");
  std::ifstream file(path, std::ios::binary);
  if (!file) throw io::InputError(path + ": cannot open the file");
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) throw io::InputError(path + ": read error");
  // The parser throws on a number beyond double range before any value of that key exists;
  // the last key seen names the input at fault.
  std::string lastKey;
  const auto trackKeys = [&lastKey](int, Json::parse_event_t event, Json& parsed) {
    // Array elements bring no key of their own, so a number too large inside the atom table is
    // still reported under the table's name.
    if (event == Json::parse_event_t::key) lastKey = parsed.get<std::string>();
    return true;
  };
  Json parsed;
  try {
    parsed = Json::parse(text.str(), trackKeys);
  } catch (const Json::out_of_range&) {
    // out_of_range derives from Json::exception, so this handler must come first or the general
    // one would take its errors.
    throw io::InputError(path + ": input '" + lastKey + "': a number beyond the range of a double");
  } catch (const Json::exception& e) {
    throw io::InputError(path + ": invalid JSON: " + e.what());
  }
  return rawInputs(parsed, path);
}

}  // namespace qt::cli
