// SHA-256 (FIPS 180-4) of text in memory and of a file's bytes, as lower-case hex: the
// fingerprint a batch result keeps of the input it was computed from.
#pragma once

#include <string>
#include <string_view>

namespace qt::cli {

std::string sha256Hex(std::string_view data);

// Throws qt::io::InputError naming the path when the file cannot be read.
std::string fileSha256(const std::string& path);

}  // namespace qt::cli
