// Small text helpers shared by the readers: field splitting and strict number parsing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qt::io {

// Whitespace-separated fields of a line (views into it).
std::vector<std::string_view> splitFields(std::string_view line);

// The line up to its first '#'.
std::string_view stripComment(std::string_view line);

// The whole field as a double (decimal or exponent form; "nan" and "inf" are accepted and
// left to the caller to judge). Throws InputError "path:line: <what> '<field>' is not a
// number" otherwise.
double parseNumber(std::string_view field, const std::string& path, int line, const char* what);

// Like parseNumber for a whole number (e.g. an atom count); rejects fractions and signs.
long long parseCount(std::string_view field, const std::string& path, int line, const char* what);

// Characters [begin, begin + length) of a fixed-column record, blanks trimmed; empty when the
// line is shorter.
std::string_view columnField(std::string_view line, std::size_t begin, std::size_t length);

}  // namespace qt::io
