// The folder of the running program, where the modules it loads on demand are looked for
// first (Linux: /proc/self/exe).
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

namespace qt::io {

// "" when it cannot be told.
inline std::string programFolder() {
  std::vector<char> buffer(4096);
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (length <= 0) return "";
  const std::string path(buffer.data(), static_cast<std::size_t>(length));
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace qt::io
