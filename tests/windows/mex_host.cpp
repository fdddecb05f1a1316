// A small Windows MEX host: loads Quintarel.mexw64 with LoadLibrary (its imports resolve to
// this host's libmx.dll and libmex.dll), calls mexFunction on each case of a case file and
// prints what came back, in the form tests/windows/mex_expectations.m writes for the Linux
// module.
//
//   mex_host <Quintarel.mexw64> <cases>
//
// The case file ("quintarel-mex-cases 1"): per case "case <name> <nlhs> <nrhs>", then one line
// per argument "arg <classId> <complex> <sparse> <ndims> <d1> ... <dn> zeros|values <hex>...".
// Output per case: "case <name>", then "error <id>" and "message <text>", or one line per
// result "result <k> <class> <m>x<n> <hex>..."; "console <text>" when the module printed.
// Every call that succeeded is repeated through quintarel.dll's C interface on the same
// inputs ("hostless identical" when all results agree bit for bit and the library printed the
// same console text, else "hostless differs").
// After the cases the module's unload routine runs, the module is unloaded, loaded again and
// the first successful case repeated ("reloaded identical" / "reloaded differs"). Last, the
// properties record's entry point: "properties <Name> <NumberOfInputs> <NumberOfOutputs>".
#include <windows.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mex.h"
#include "mex_host.h"
#include "quintarel/quintarel.h"

namespace {

struct Argument {
  int classId = mxDOUBLE_CLASS;
  int complex = 0;
  int sparse = 0;
  std::vector<size_t> dims;
  std::vector<double> values;  // empty: all zero
};

struct Case {
  std::string name;
  int nlhs = 0;
  std::vector<Argument> args;
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "mex_host: %s\n", message.c_str());
  std::exit(2);
}

double fromHex(const std::string& word) {
  if (word.size() != 16) fail("bad hexadecimal double: " + word);
  const std::uint64_t bits = std::strtoull(word.c_str(), nullptr, 16);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::string hex(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, bits);
  return text;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::vector<Case> readCases(const char* path) {
  std::ifstream in(path);
  std::string header;
  if (!std::getline(in, header) || header.rfind("quintarel-mex-cases 1", 0) != 0) fail("not a case file: " + std::string(path));
  std::vector<Case> cases;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    if (!(words >> kind)) continue;
    if (kind == "case") {
      Case c;
      int nrhs = 0;
      if (!(words >> c.name >> c.nlhs >> nrhs)) fail("bad case line: " + line);
      c.args.reserve(static_cast<std::size_t>(nrhs));
      cases.push_back(std::move(c));
    } else if (kind == "arg") {
      if (cases.empty()) fail("argument before any case");
      Argument a;
      int ndims = 0;
      std::string fill;
      if (!(words >> a.classId >> a.complex >> a.sparse >> ndims) || ndims < 2) fail("bad argument line: " + line);
      a.dims.resize(static_cast<std::size_t>(ndims));
      for (size_t& d : a.dims) words >> d;
      if (!(words >> fill)) fail("bad argument line: " + line);
      if (fill == "values") {
        std::string word;
        while (words >> word) a.values.push_back(fromHex(word));
      }
      cases.back().args.push_back(std::move(a));
    } else {
      fail("unknown line: " + line);
    }
  }
  return cases;
}

mxArray* makeArgument(const Argument& a) {
  mxArray* array = testhost_make(a.classId, a.complex, a.sparse, a.dims.data(), static_cast<int>(a.dims.size()));
  if (!a.values.empty()) {
    if (a.classId != mxDOUBLE_CLASS || a.values.size() != testhost_count(array)) fail("values of a non-double argument");
    std::memcpy(mxGetPr(array), a.values.data(), a.values.size() * sizeof(double));
  }
  return array;
}

// The results of one call, as printed.
struct Outcome {
  bool failed = false;
  std::vector<std::string> lines;
  std::vector<std::vector<double>> values;  // by result, for the host-less comparison
  std::vector<std::pair<size_t, size_t>> shapes;
  std::string console;
};

Outcome callModule(testhost_mex_function entry, const Case& c) {
  std::vector<mxArray*> inputs;
  for (const Argument& a : c.args) inputs.push_back(makeArgument(a));
  std::vector<mxArray*> outputs(static_cast<std::size_t>(c.nlhs > 1 ? c.nlhs : 1), nullptr);
  Outcome outcome;
  const int status = testhost_call(entry, c.nlhs, outputs.data(), static_cast<int>(inputs.size()),
                                   const_cast<const mxArray**>(inputs.data()));
  if (status != 0) {
    outcome.failed = true;
    outcome.lines.push_back(std::string("error ") + testhost_error_id());
    outcome.lines.push_back("message " + escaped(testhost_error_message()));
  } else {
    const int returned = c.nlhs > 1 ? c.nlhs : 1;  // result 1 comes back even for nlhs 0
    for (int k = 0; k < returned; ++k) {
      const mxArray* r = outputs[static_cast<std::size_t>(k)];
      if (r == nullptr) fail(c.name + ": result " + std::to_string(k + 1) + " missing");
      std::string line = "result ";
      line += std::to_string(k + 1);
      line += ' ';
      line += mxGetClassName(r);
      line += ' ';
      line += std::to_string(mxGetM(r));
      line += 'x';
      line += std::to_string(mxGetN(r));
      std::vector<double> values;
      if (mxIsDouble(r)) {
        const double* data = mxGetPr(r);
        for (size_t i = 0; i < testhost_count(r); ++i) {
          line += ' ';
          line += hex(data[i]);
          values.push_back(data[i]);
        }
      }
      outcome.lines.push_back(line);
      outcome.values.push_back(values);
      outcome.shapes.emplace_back(mxGetM(r), mxGetN(r));
    }
  }
  outcome.console = testhost_take_console();
  if (!outcome.console.empty()) outcome.lines.push_back("console " + escaped(outcome.console));
  for (mxArray* a : inputs) testhost_destroy(a);
  for (mxArray* a : outputs) testhost_destroy(a);
  return outcome;
}

void appendConsole(const char* text, void* user) { *static_cast<std::string*>(user) += text; }

// The same 27 inputs through the C interface of quintarel.dll; true when every result the
// module returned has the same bits and the library printed the same console text.
bool sameAsHostless(const Case& c, const Outcome& outcome, const std::string& moduleConsole) {
  if (c.args.size() != 27) return false;
  double s[27] = {};
  for (int k = 0; k < 27; ++k) {
    if (k == 21) continue;
    s[k] = c.args[static_cast<std::size_t>(k)].values.empty() ? 0.0 : c.args[static_cast<std::size_t>(k)].values[0];
  }
  const Argument& atoms = c.args[21];
  std::string console;
  Quintarel_setConsole(&appendConsole, &console);
  Quintarel_initialize();
  emlrtCTX context = emlrtGetRootTLSGlobal();
  emxArray_real_T* table = nullptr;
  emxArray_real_T* out1 = nullptr;
  emxInit_real_T(context, &table, 2, 0);
  emxInit_real_T(context, &out1, 2, 0);
  table->size[0] = static_cast<int32_T>(atoms.dims[0]);
  table->size[1] = static_cast<int32_T>(atoms.dims[1]);
  emxEnsureCapacity_real_T(table, 0);
  const std::size_t count = atoms.dims[0] * atoms.dims[1];
  for (std::size_t i = 0; i < count; ++i) table->data[i] = atoms.values.empty() ? 0.0 : atoms.values[i];
  double out[17] = {};
  out[5] = s[5];
  Quintarel(context, s[0], s[1], s[2], s[3], s[4], &out[5], s[6], s[7], s[8], s[9], s[10], s[11], s[12], s[13],
            s[14], s[15], s[16], s[17], s[18], s[19], s[20], table, s[22], s[23], s[24], s[25], s[26], out1,
            &out[2], &out[3], &out[4], &out[6], &out[7], &out[8], &out[9], &out[10], &out[11], &out[12], &out[16]);
  bool same = Quintarel_lastErrorId() == nullptr;
  for (std::size_t k = 0; same && k < outcome.values.size(); ++k) {
    const std::vector<double>& v = outcome.values[k];
    if (k == 0) {
      same = outcome.shapes[0].first == static_cast<size_t>(out1->size[0]) &&
             outcome.shapes[0].second == static_cast<size_t>(out1->size[1]) &&
             std::memcmp(v.data(), out1->data, v.size() * sizeof(double)) == 0;
    } else if (k + 1 >= 13 && k + 1 <= 15) {
      same = v.empty();
    } else {
      same = v.size() == 1 && std::memcmp(&v[0], &out[k + 1], sizeof(double)) == 0;
    }
  }
  emxFree_real_T(&out1);
  emxFree_real_T(&table);
  Quintarel_terminate();
  Quintarel_setConsole(nullptr, nullptr);
  return same && console == moduleConsole;
}

HMODULE loadModule(const char* path, testhost_mex_function* entry) {
  HMODULE module = LoadLibraryA(path);
  if (module == nullptr) fail(std::string("LoadLibrary failed for ") + path + ", error " + std::to_string(GetLastError()));
  *entry = reinterpret_cast<testhost_mex_function>(reinterpret_cast<void*>(GetProcAddress(module, "mexFunction")));
  if (*entry == nullptr) fail("the module exports no mexFunction");
  return module;
}

void printProperties(HMODULE module) {
  using PropertiesFn = mxArray* (*)();
  auto properties = reinterpret_cast<PropertiesFn>(reinterpret_cast<void*>(GetProcAddress(module, "emlrtMexFcnProperties")));
  if (properties == nullptr) fail("the module exports no emlrtMexFcnProperties");
  mxArray* record = properties();
  const mxArray* entry = testhost_field(record, 0, "EntryPoints");
  const mxArray* name = entry ? testhost_field(entry, 0, "Name") : nullptr;
  const mxArray* inputs = entry ? testhost_field(entry, 0, "NumberOfInputs") : nullptr;
  const mxArray* outputs = entry ? testhost_field(entry, 0, "NumberOfOutputs") : nullptr;
  const mxArray* resolved = testhost_field(record, 0, "ResolvedFunctions");
  if (!name || !inputs || !outputs || !resolved) fail("incomplete properties record");
  std::string text;
  const auto* chars = static_cast<const std::uint16_t*>(mxGetData(name));
  for (size_t k = 0; k < testhost_count(name); ++k) text += static_cast<char>(chars[k]);
  std::printf("properties %s %g %g\nresolved_functions %zu\n", text.c_str(), *mxGetPr(inputs), *mxGetPr(outputs),
              testhost_count(resolved));
  testhost_destroy(record);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mex_host <Quintarel.mexw64> <cases>\n");
    return 2;
  }
  const std::vector<Case> cases = readCases(argv[2]);
  testhost_mex_function entry = nullptr;
  HMODULE module = loadModule(argv[1], &entry);

  const Case* firstSuccess = nullptr;
  std::vector<std::string> firstLines;
  for (const Case& c : cases) {
    const Outcome outcome = callModule(entry, c);
    std::printf("case %s\n", c.name.c_str());
    for (const std::string& line : outcome.lines) std::printf("%s\n", line.c_str());
    if (!outcome.failed) {
      std::printf("hostless %s\n", sameAsHostless(c, outcome, outcome.console) ? "identical" : "differs");
      if (firstSuccess == nullptr) {
        firstSuccess = &c;
        firstLines = outcome.lines;
      }
    }
  }
  printProperties(module);

  // As a host does before unloading the module: its unload routine, then FreeLibrary.
  if (testhost_run_atexit() == 0) fail("the module registered no unload routine");
  FreeLibrary(module);
  if (firstSuccess != nullptr) {
    module = loadModule(argv[1], &entry);
    const Outcome again = callModule(entry, *firstSuccess);
    std::printf("reloaded %s\n", again.lines == firstLines ? "identical" : "differs");
    testhost_run_atexit();
    FreeLibrary(module);
  }
  std::fflush(stdout);
  return 0;
}
