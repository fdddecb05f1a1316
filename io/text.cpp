/*
 * Splits lines into fields and converts fields to numbers, strictly: a field counts as a number
 * only if all of it converts. Splitting returns views into the caller's line, so that text must
 * outlive them. Failures go through failAt, which throws.
 */
#include "io/text.h"

#include <charconv>
#include <cmath>

#include "io/input_error.h"

namespace qt::io {
namespace {

// A fixed set of characters, so splitting does not depend on the locale as isspace would.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

void failAt(const std::string& path, int line, const std::string& what) {
  if (line > 0) throw InputError(path + ":" + std::to_string(line) + ": " + what);
  throw InputError(path + ": " + what);
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    // After trailing blanks start equals i, so no empty field is added.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::string_view stripComment(std::string_view line) {
  const std::size_t hash = line.find('#');
  return hash == std::string_view::npos ? line : line.substr(0, hash);
}

double parseNumber(std::string_view field, const std::string& path, int line, const char* what) {
  std::string_view text = field;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);  // from_chars takes no '+'
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test refuses '1.5x', where conversion stops at the x; error covers values out of
  // range.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    failAt(path, line, std::string(what) + " '" + std::string(field) + "' is not a number");
  }
  return value;
}

long long parseCount(std::string_view field, const std::string& path, int line, const char* what) {
  long long value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  // '3.0' stops at the dot and is refused, as are negative and overflowing counts.
  if (field.empty() || error != std::errc() || end != field.data() + field.size() || value < 0) {
    failAt(path, line, std::string(what) + " '" + std::string(field) + "' is not a whole number");
  }
  return value;
}

std::string_view columnField(std::string_view line, std::size_t begin, std::size_t length) {
  // substr throws if begin lies past the end, but shortens a length that does.
  if (begin >= line.size()) return {};
  return trim(line.substr(begin, length));
}

}  // namespace qt::io
