// Serialised and compressed form of the resolved-functions record, shared by the generator
// that writes it at build time and the module that reads it back.
#include "matlab/resolved_functions.h"

#include <zlib.h>

#include <cstdlib>
#include <type_traits>

namespace qt::matlab {

namespace {

// parse demands exactly this text and a newline after it. Changing it together with the field
// layout makes text in the former layout unreadable instead of misread.
constexpr std::string_view kHeader = "quintarel-resolved-functions 1";
constexpr char kFieldSeparator = '\t';
constexpr char kItemSeparator = ',';
// Must equal what serialise writes per line: context, line list, three texts, five words and two
// lists, 1 + 1 + 3 + 5 + 2 = 12.
constexpr std::size_t kFieldCount = 12;

// Replaces each character that has a meaning in the format by a backslash and a letter, so that a
// raw tab, newline or comma in the output is a real separator. The value "a,b" becomes a\cb. An
// escape added here needs its counterpart in unescape.
void appendEscaped(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case ',': out += "\\c"; break;
      default: out += c;
    }
  }
}

std::optional<std::string> unescape(std::string_view value) {
  std::string out;
  for (std::size_t k = 0; k < value.size(); ++k) {
    if (value[k] != '\\') {
      out += value[k];
      continue;
    }
    // Steps onto the letter after the backslash; a backslash with nothing after it is damage.
    if (++k == value.size()) return std::nullopt;
    switch (value[k]) {
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'c': out += ','; break;
      default: return std::nullopt;
    }
  }
  return out;
}

// Splits at separators that are not escaped; the pieces keep their escapes.
std::vector<std::string_view> splitRaw(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    // Skips the escaped character whatever it is. This also consumes a doubled backslash as a
    // pair, so a separator right after it still splits.
    if (text[k] == '\\') {
      ++k;
    } else if (text[k] == separator) {
      pieces.push_back(text.substr(start, k - start));
      start = k + 1;
    }
  }
  // The last piece is added even when empty, so n separators give n + 1 pieces. A line whose final
  // list is empty therefore still counts twelve fields.
  pieces.push_back(text.substr(start));
  return pieces;
}

template <class Item>
void appendList(std::string& out, const std::vector<Item>& items) {
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k > 0) out += kItemSeparator;
    if constexpr (std::is_same_v<Item, std::string>) {
      appendEscaped(out, items[k]);
    } else {
      // Numbers are written as whole numbers, so the line number 42.0 becomes 42, which
      // parseUnsigned can read back; it would refuse a decimal point.
      out += std::to_string(static_cast<long long>(items[k]));
    }
  }
}

std::optional<std::vector<std::string>> parseTextList(std::string_view raw) {
  std::vector<std::string> items;
  // Needed because splitRaw returns one empty piece for empty text, which would turn an empty list
  // into a list of one empty string.
  if (raw.empty()) return items;
  for (std::string_view piece : splitRaw(raw, kItemSeparator)) {
    std::optional<std::string> item = unescape(piece);
    if (!item) return std::nullopt;
    items.push_back(*item);
  }
  return items;
}

// Accepts decimal digits alone: a sign, a blank or an empty field gives nullopt.
std::optional<unsigned long long> parseUnsigned(std::string_view raw) {
  if (raw.empty() || raw.size() > 20) return std::nullopt;
  unsigned long long value = 0;
  for (char c : raw) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  return value;
}

std::optional<std::uint32_t> parseWord(std::string_view raw) {
  std::optional<unsigned long long> value = parseUnsigned(raw);
  // 4294967295 is the largest value accepted; a larger one is refused, not cut to its low 32 bits.
  if (!value || *value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::vector<double>> parseLineList(std::string_view raw) {
  std::vector<double> lines;
  if (raw.empty()) return lines;
  for (std::string_view piece : splitRaw(raw, kItemSeparator)) {
    std::optional<unsigned long long> line = parseUnsigned(piece);
    if (!line) return std::nullopt;
    lines.push_back(static_cast<double>(*line));
  }
  return lines;
}

// Decodes all fields first and checks them together, so one bad field rejects the whole line and
// no half-filled element gets out. The indices follow the order in which serialise writes.
std::optional<ResolvedFunction> parseElement(std::string_view line) {
  const std::vector<std::string_view> f = splitRaw(line, kFieldSeparator);
  if (f.size() != kFieldCount) return std::nullopt;
  ResolvedFunction r;
  std::optional<std::string> context = unescape(f[0]), name = unescape(f[2]), type = unescape(f[3]),
                             resolved = unescape(f[4]);
  std::optional<std::vector<double>> lines = parseLineList(f[1]);
  std::optional<std::uint32_t> lo = parseWord(f[5]), hi = parseWord(f[6]), mlo = parseWord(f[7]),
                               mhi = parseWord(f[8]), sum = parseWord(f[9]);
  std::optional<std::vector<std::string>> rhs = parseTextList(f[10]), lhs = parseTextList(f[11]);
  if (!context || !name || !type || !resolved || !lines || !lo || !hi || !mlo || !mhi || !sum || !rhs || !lhs) {
    return std::nullopt;
  }
  r.context = *context;
  r.lineNumbers = *lines;
  r.name = *name;
  r.dominantType = *type;
  r.resolved = *resolved;
  r.fileTimeLo = *lo;
  r.fileTimeHi = *hi;
  r.mFileTimeLo = *mlo;
  r.mFileTimeHi = *mhi;
  r.fileCheckSum = *sum;
  r.rhs = *rhs;
  r.lhs = *lhs;
  return r;
}

// Upper-case digits give -1 as well, since packChunks writes lower case only.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Ends the header and every element with a newline, the last one too; parse relies on this to find
// the end of each line.
std::string serialise(const std::vector<ResolvedFunction>& functions) {
  std::string out(kHeader);
  out += '\n';
  for (const ResolvedFunction& r : functions) {
    appendEscaped(out, r.context);
    out += kFieldSeparator;
    appendList(out, r.lineNumbers);
    for (const std::string* text : {&r.name, &r.dominantType, &r.resolved}) {
      out += kFieldSeparator;
      appendEscaped(out, *text);
    }
    for (std::uint32_t word : {r.fileTimeLo, r.fileTimeHi, r.mFileTimeLo, r.mFileTimeHi, r.fileCheckSum}) {
      out += kFieldSeparator;
      out += std::to_string(word);
    }
    out += kFieldSeparator;
    appendList(out, r.rhs);
    out += kFieldSeparator;
    appendList(out, r.lhs);
    out += '\n';
  }
  return out;
}

std::optional<std::vector<ResolvedFunction>> parse(std::string_view text) {
  // The size is tested before the character after the header is read. A header and newline alone
  // are valid and give an empty list, which differs from the nullopt for damaged text.
  if (text.substr(0, kHeader.size()) != kHeader || text.size() == kHeader.size() ||
      text[kHeader.size()] != '\n' || text.back() != '\n') {
    return std::nullopt;
  }
  std::vector<ResolvedFunction> functions;
  std::size_t start = kHeader.size() + 1;
  while (start < text.size()) {
    // Always finds a newline, because the text is known to end with one and start lies before its
    // end. Newlines inside values are escaped, so the first one found ends the element.
    const std::size_t end = text.find('\n', start);
    std::optional<ResolvedFunction> element = parseElement(text.substr(start, end - start));
    if (!element) return std::nullopt;
    functions.push_back(std::move(*element));
    start = end + 1;
  }
  return functions;
}

std::vector<std::string> packChunks(const std::string& text) {
  // First the worst-case size for the buffer, then, after compress2, the number of bytes really
  // written. Only that many are turned into hexadecimal.
  uLongf packedLength = compressBound(static_cast<uLong>(text.size()));
  std::vector<unsigned char> packed(packedLength);
  if (compress2(packed.data(), &packedLength, reinterpret_cast<const Bytef*>(text.data()),
                static_cast<uLong>(text.size()), Z_BEST_COMPRESSION) != Z_OK) {
    // An empty vector means failure and cannot be confused with success, which yields at least the
    // empty end chunk.
    return {};
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * packedLength);
  for (uLongf k = 0; k < packedLength; ++k) {
    hex += kDigits[packed[k] >> 4];
    hex += kDigits[packed[k] & 0xF];
  }
  std::vector<std::string> chunks;
  // substr shortens the last chunk by itself: 600 characters give chunks of 256, 256 and 88.
  for (std::size_t start = 0; start < hex.size(); start += kChunkCharacters) {
    chunks.push_back(hex.substr(start, kChunkCharacters));
  }
  chunks.emplace_back();  // the empty chunk ends the list
  return chunks;
}

std::optional<std::string> unpackChunks(const char* const* chunks, std::size_t bytes) {
  std::string hex;
  // No chunk count is passed in, so the empty chunk is what stops this loop; an array without it
  // would be read past its end.
  for (std::size_t k = 0; chunks[k][0] != '\0'; ++k) hex += chunks[k];
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> packed(hex.size() / 2);
  for (std::size_t k = 0; k < packed.size(); ++k) {
    const int high = hexValue(hex[2 * k]);
    const int low = hexValue(hex[2 * k + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The high digit comes first, as packChunks writes it: "1f" gives 1 * 16 + 15 = 31.
    packed[k] = static_cast<unsigned char>(high * 16 + low);
  }
  std::string text(bytes, '\0');
  // Goes in as the room available and comes back as the bytes produced. Longer text makes
  // uncompress fail for lack of room; shorter text succeeds there and is caught by comparing the
  // length.
  uLongf length = static_cast<uLongf>(bytes);
  if (uncompress(reinterpret_cast<Bytef*>(text.data()), &length, packed.data(),
                 static_cast<uLong>(packed.size())) != Z_OK ||
      length != bytes) {
    return std::nullopt;
  }
  return text;
}

}  // namespace qt::matlab
