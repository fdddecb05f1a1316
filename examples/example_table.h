// Loading the example ions shipped in examples/: plain tables of x y z radius [charge]
// rows after '#' comment lines. Shared by the tests and the benchmark.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qt_examples {

// x y z radius [charge] rows after '#' comment lines, column-major as the kernel reads it.
struct AtomTable {
  int rows = 0;
  int cols = 0;
  std::vector<double> data;
};

inline AtomTable readAtomTable(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<std::vector<double>> rowsRead;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<double> row;
    std::string field;
    while (fields >> field) row.push_back(std::stod(field));  // "nan": no charge on the atom
    if (!row.empty()) rowsRead.push_back(row);
  }
  AtomTable t;
  t.rows = static_cast<int>(rowsRead.size());
  t.cols = t.rows > 0 ? static_cast<int>(rowsRead[0].size()) : 0;
  t.data.assign(static_cast<std::size_t>(t.rows) * t.cols, 0.0);
  for (int i = 0; i < t.rows; ++i) {
    if (static_cast<int>(rowsRead[i].size()) != t.cols) throw std::runtime_error("ragged table " + path);
    for (int j = 0; j < t.cols; ++j) t.data[i + static_cast<std::size_t>(t.rows) * j] = rowsRead[i][j];
  }
  return t;
}

// Path of a shipped example; QUINTAREL_EXAMPLES_DIR is set by the build.
inline std::string examplePath(const char* name) { return std::string(QUINTAREL_EXAMPLES_DIR) + "/" + name; }

}  // namespace qt_examples
