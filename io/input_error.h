// The one error every reader and option check raises: a complete one-line message that
// names the file and, where there is one, the line ("ion.xyz:12: ...").
#pragma once

#include <stdexcept>
#include <string>

namespace qt::io {

class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "path:line: what" (line 0: "path: what").
[[noreturn]] void failAt(const std::string& path, int line, const std::string& what);

}  // namespace qt::io
