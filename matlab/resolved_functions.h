// The resolved-functions record of the properties record: for each source file of the module
// and each outside function it calls (the C and math libraries, OpenMP, BLAS, LAPACKE, zlib,
// the host's MEX interface), the lines of the calls and the library file the name resolves
// to, with that file's time stamp and checksum (or, in a reproducible build, the values of
// the sources alone: see resolved_functions_gen.cpp).
//
// The build generates it (resolved_functions_gen) and stores it compressed: the serialised
// text below, deflated with zlib, written as lower-case hexadecimal in chunks of 256
// characters (the last one shorter) followed by an empty chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qt::matlab {

struct ResolvedFunction {
  std::string context;                // calling source file
  std::vector<double> lineNumbers;    // 1-based lines of the calls in it
  std::string name;                   // called name
  std::string dominantType;           // type of the dominant argument
  std::string resolved;               // library file the name resolved to
  std::uint32_t fileTimeLo = 0;       // that file's modification time, nanoseconds since
  std::uint32_t fileTimeHi = 0;       //   1970-01-01 UTC, low and high 32 bits
  std::uint32_t mFileTimeLo = 0;      // the same for the calling source file
  std::uint32_t mFileTimeHi = 0;
  std::uint32_t fileCheckSum = 0;     // CRC-32 of the library file
  std::vector<std::string> rhs;       // argument types
  std::vector<std::string> lhs;       // result types
};

inline constexpr std::size_t kChunkCharacters = 256;

// One line per element, fields in the order above separated by tabs, list items by commas,
// after a header line; tabs, commas, newlines and backslashes inside a value are escaped.
std::string serialise(const std::vector<ResolvedFunction>& functions);
std::optional<std::vector<ResolvedFunction>> parse(std::string_view text);

// zlib compression and the chunked hexadecimal text.
std::vector<std::string> packChunks(const std::string& text);
// Joins the chunks up to the empty one, decodes and inflates them; nullopt when the text is
// damaged or does not inflate to exactly `bytes` bytes.
std::optional<std::string> unpackChunks(const char* const* chunks, std::size_t bytes);

// Written by the generator into the build.
extern const char* const kResolvedFunctionChunks[];
extern const std::size_t kResolvedFunctionBytes;
extern const char kKernelSourcePath[];  // path of the kernel's main source
extern const double kBuildTimeStamp;    // build time as a serial day number (day 1 = 1 Jan 0000)

}  // namespace qt::matlab
