// Test helper: runs one Quintarel call through the host-less library and prints the results
// as the hexadecimal bit patterns of the doubles, so that the Octave tests can compare them
// with the module's bit for bit.
//
//   hostless_driver <inputs>
//
// <inputs> holds the 27 arguments in order, whitespace-separated, each double as 16 hex
// digits of its bit pattern; DATA_atoms is written "table <rows> <cols>" followed by its
// elements column by column. Output: "<rows> <cols>", the elements of out1 column by column,
// then out2 ... out16 (out13 to out15 as "empty"), one a line.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "quintarel/quintarel.h"

namespace {

bool readHexDouble(std::istream& in, double* value) {
  std::string word;
  if (!(in >> word) || word.size() != 16) return false;
  std::uint64_t bits = 0;
  for (char c : word) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    bits = bits << 4 | static_cast<std::uint64_t>(digit);
  }
  std::memcpy(value, &bits, sizeof bits);
  return true;
}

void printHex(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  std::printf("%016" PRIx64 "\n", bits);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hostless_driver <inputs>\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  double s[27] = {};
  std::vector<double> elements;
  int rows = 0, cols = 0;
  for (int k = 0; k < 27; ++k) {
    if (k == 21) {
      std::string tag;
      if (!(in >> tag >> rows >> cols) || tag != "table" || rows < 0 || cols < 0) return 2;
      elements.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
      for (double& element : elements) {
        if (!readHexDouble(in, &element)) return 2;
      }
    } else if (!readHexDouble(in, &s[k])) {
      return 2;
    }
  }

  Quintarel_initialize();
  emlrtCTX context = emlrtGetRootTLSGlobal();
  emxArray_real_T* table = nullptr;
  emxArray_real_T* out1 = nullptr;
  emxInit_real_T(context, &table, 2, 0);
  emxInit_real_T(context, &out1, 2, 0);
  table->size[0] = rows;
  table->size[1] = cols;
  emxEnsureCapacity_real_T(table, 0);
  if (!elements.empty()) std::memcpy(table->data, elements.data(), elements.size() * sizeof(double));

  double out[17] = {};
  out[5] = s[5];
  Quintarel(context, s[0], s[1], s[2], s[3], s[4], &out[5], s[6], s[7], s[8], s[9], s[10], s[11], s[12],
            s[13], s[14], s[15], s[16], s[17], s[18], s[19], s[20], table, s[22], s[23], s[24], s[25], s[26],
            out1, &out[2], &out[3], &out[4], &out[6], &out[7], &out[8], &out[9], &out[10], &out[11], &out[12],
            &out[16]);
  int status = 0;
  if (const char* id = Quintarel_lastErrorId()) {
    std::fprintf(stderr, "%s: %s\n", id, Quintarel_lastErrorMessage());
    status = 1;
  } else {
    std::printf("%d %d\n", out1->size[0], out1->size[1]);
    for (int k = 0; k < out1->size[0] * out1->size[1]; ++k) printHex(out1->data[k]);
    for (int k = 2; k <= 16; ++k) {
      if (k >= 13 && k <= 15) std::printf("empty\n");
      else printHex(out[k]);
    }
  }
  emxFree_real_T(&out1);
  emxFree_real_T(&table);
  Quintarel_terminate();
  return status;
}
