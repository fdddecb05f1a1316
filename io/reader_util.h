// Pieces the readers share (not part of the io interface).
#pragma once

#include <limits>
#include <string>
#include <string_view>

#include "io/structure.h"

namespace qt::io {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr const char* kUtf8Bom = "\xEF\xBB\xBF";

// Lines of a text with their 1-based numbers; LF or CR LF ends; a leading UTF-8
// byte-order mark is skipped.
class Lines {
 public:
  explicit Lines(const std::string& text);
  bool next(std::string_view& line);
  int number() const { return number_; }

 private:
  const std::string& text_;
  std::size_t pos_ = 0;
  int number_ = 0;
};

// Refuses text whose lines end in a carriage return alone ("CR line ends"), naming the line.
void checkText(const std::string& text, const std::string& path);

Atom makeAtom(std::string element, std::string label, int line);
Structure newStructure(const std::string& path, Format format, bool hasRadii);
// Appends an atom; refuses the kMaxAtoms + 1st at its line.
void addAtom(CoordinateSet& set, Atom atom, const std::string& path);
// Numbers the sets 1, 2, ... where the reader gave no number, sets their charge kind (unless
// None) and the structure's hasCharges.
Structure& finish(Structure& s, ChargeKind kind);
// Adds a note when the sets do not all have the same number of atoms.
void noteDifferentAtomCounts(Structure& s);
std::string countAtoms(std::size_t n);

}  // namespace qt::io
