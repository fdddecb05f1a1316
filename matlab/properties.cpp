// The module's properties record and API-version query, exported for the host.
#include <cstdint>
#include <vector>

#include "matlab/resolved_functions.h"
#include "mexhost/mexhost.h"

namespace {

using qt::mexhost::HostArray;

// Both numbers in the comments are the same values in hexadecimal. They leave the module through
// mexfilerequiredapiversion, while this text leaves it through emlrtMexFcnProperties.
constexpr const char* kVersion = "9.4.0.949201 (R2018a) Update 6";
constexpr std::uint32_t kRunTimeVersion = 131466;  // 0x2018A
constexpr std::uint32_t kTargetApiVersion = 134217728;  // 0x8000000

HostArray* wordScalar(std::uint32_t value) { return qt::mexhost::createUint32Scalar(value); }

// The record stored by the build, rebuilt as a struct array with one element per resolved
// function (empty when the stored text is damaged).
HostArray* resolvedFunctions() {
  using namespace qt::matlab;
  // Stays empty when either step returns nullopt. The struct below then has 0 rows but still
  // carries its twelve field names, so a caller sees the usual shape and no error is raised.
  std::vector<ResolvedFunction> functions;
  // The byte count must come from the same generator run as the chunks, because unpackChunks
  // rejects text that inflates to another length.
  if (std::optional<std::string> text = unpackChunks(kResolvedFunctionChunks, kResolvedFunctionBytes)) {
    if (std::optional<std::vector<ResolvedFunction>> parsed = parse(*text)) functions = std::move(*parsed);
  }
  HostArray* record = qt::mexhost::createStructColumn(
      functions.size(), {"context", "lineNumber", "name", "dominantType", "resolved", "fileTimeLo", "fileTimeHi",
                         "mFileTimeLo", "mFileTimeHi", "FileCheckSum", "rhs", "lhs"});
  for (std::size_t k = 0; k < functions.size(); ++k) {
    const ResolvedFunction& f = functions[k];
    const auto set = [&](const char* field, HostArray* value) { qt::mexhost::setField(record, k, field, value); };
    set("context", qt::mexhost::createString(f.context.c_str()));
    set("lineNumber", qt::mexhost::createDoubleMatrix(1, static_cast<std::int32_t>(f.lineNumbers.size()),
                                                      f.lineNumbers.data()));
    set("name", qt::mexhost::createString(f.name.c_str()));
    set("dominantType", qt::mexhost::createString(f.dominantType.c_str()));
    set("resolved", qt::mexhost::createString(f.resolved.c_str()));
    set("fileTimeLo", wordScalar(f.fileTimeLo));
    set("fileTimeHi", wordScalar(f.fileTimeHi));
    set("mFileTimeLo", wordScalar(f.mFileTimeLo));
    set("mFileTimeHi", wordScalar(f.mFileTimeHi));
    set("FileCheckSum", wordScalar(f.fileCheckSum));
    set("rhs", qt::mexhost::createStringColumn(f.rhs));
    set("lhs", qt::mexhost::createStringColumn(f.lhs));
  }
  return record;
}

HostArray* entryPoints() {
  HostArray* entry = qt::mexhost::createStructColumn(
      1, {"Name", "NumberOfInputs", "NumberOfOutputs", "ConstantInputs", "FullPath", "TimeStamp"});
  qt::mexhost::setField(entry, 0, "Name", qt::mexhost::createString("Quintarel"));
  // The counts are written out by hand, not derived from the kernel. The row of ConstantInputs has
  // one element per input, so its 27 must change together with this one.
  qt::mexhost::setField(entry, 0, "NumberOfInputs", qt::mexhost::createDoubleScalar(27));
  qt::mexhost::setField(entry, 0, "NumberOfOutputs", qt::mexhost::createDoubleScalar(16));
  qt::mexhost::setField(entry, 0, "ConstantInputs", qt::mexhost::createLogicalRow(27, false));
  qt::mexhost::setField(entry, 0, "FullPath", qt::mexhost::createString(qt::matlab::kKernelSourcePath));
  qt::mexhost::setField(entry, 0, "TimeStamp", qt::mexhost::createDoubleScalar(qt::matlab::kBuildTimeStamp));
  return entry;
}

}  // namespace

extern "C" {

// Built anew at each call; "CoverageInfo" stays empty.
__attribute__((visibility("default"))) HostArray* emlrtMexFcnProperties(void) {
  HostArray* entry = entryPoints();
  HostArray* properties =
      qt::mexhost::createStructColumn(1, {"Version", "ResolvedFunctions", "EntryPoints", "CoverageInfo"});
  qt::mexhost::setField(properties, 0, "Version", qt::mexhost::createString(kVersion));
  // The nested structs are handed over here and belong to properties from then on, so they must
  // not be freed or attached elsewhere.
  qt::mexhost::setField(properties, 0, "ResolvedFunctions", resolvedFunctions());
  qt::mexhost::setField(properties, 0, "EntryPoints", entry);
  // No pointer to the record is kept in this file; it passes to the caller whole.
  return properties;
}

// Answers through its two out parameters, both written unconditionally, so each must point to a
// writable 32-bit word.
__attribute__((visibility("default"))) void mexfilerequiredapiversion(std::uint32_t* builtByRelease,
                                                                      std::uint32_t* targetApiVersion) {
  *builtByRelease = kRunTimeVersion;
  *targetApiVersion = kTargetApiVersion;
}

}  // extern "C"
