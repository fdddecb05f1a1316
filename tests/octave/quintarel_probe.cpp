// Test helper module: reaches the exports of quintarel.mex that Octave itself never calls.
//
//   p = quintarel_probe(module, 'properties')        emlrtMexFcnProperties()
//   v = quintarel_probe(module, 'apiversion', a, b)  mexfilerequiredapiversion on a, b -> [a b]
//   f = quintarel_probe(module, 'exports', names)    which of the names the module exports
#include <dlfcn.h>
#include <mex.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Opens the module named by the first argument, takes the request from the second, looks up the
// needed symbols by name and returns what they give as an Octave value. The handle belongs to a
// local object of the gateway, so lookups and calls happen while the module is open, and it is
// closed on return. A missing symbol is an error for the two requests that call one, but a plain
// false in the list of exports.
std::string text(const mxArray* argument) {
  char* chars = mxArrayToString(argument);
  std::string value = chars != nullptr ? chars : "";
  mxFree(chars);
  return value;
}

class Module {
 public:
  // RTLD_NOW resolves undefined functions during loading, so a module that lacks one fails here
  // rather than in the middle of a request.
  explicit Module(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~Module() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  // The object owns one dlopen reference; a copy would release it a second time.
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  bool loaded() const { return handle_ != nullptr; }
  void* symbol(const std::string& name) const { return dlsym(handle_, name.c_str()); }

 private:
  void* handle_;
};

}  // namespace

extern "C" void mexFunction(int, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs < 2) mexErrMsgIdAndTxt("probe:usage", "quintarel_probe(module, what, ...)");
  const Module module(text(prhs[0]));
  if (!module.loaded()) mexErrMsgIdAndTxt("probe:load", "cannot load %s", dlerror());
  const std::string what = text(prhs[1]);
  if (what == "properties") {
    using Properties = mxArray* (*)();
    auto* properties = reinterpret_cast<Properties>(module.symbol("emlrtMexFcnProperties"));
    if (properties == nullptr) mexErrMsgIdAndTxt("probe:symbol", "no emlrtMexFcnProperties");
    plhs[0] = properties();
  } else if (what == "apiversion" && nrhs == 4) {
    using ApiVersion = void (*)(std::uint32_t*, std::uint32_t*);
    auto* version = reinterpret_cast<ApiVersion>(module.symbol("mexfilerequiredapiversion"));
    if (version == nullptr) mexErrMsgIdAndTxt("probe:symbol", "no mexfilerequiredapiversion");
    std::uint32_t first = static_cast<std::uint32_t>(mxGetScalar(prhs[2]));
    std::uint32_t second = static_cast<std::uint32_t>(mxGetScalar(prhs[3]));
    // Both words go in by address and are read back afterwards, so the reply carries whatever the
    // export left in them.
    version(&first, &second);
    plhs[0] = mxCreateNumericMatrix(1, 2, mxUINT32_CLASS, mxREAL);
    auto* words = static_cast<std::uint32_t*>(mxGetData(plhs[0]));
    words[0] = first;
    words[1] = second;
  } else if (what == "exports" && nrhs == 3 && mxIsCell(prhs[2])) {
    const std::size_t count = mxGetNumberOfElements(prhs[2]);
    plhs[0] = mxCreateLogicalMatrix(1, count);
    mxLogical* found = mxGetLogicals(plhs[0]);
    // Absence is an answer here, not an error: a present name followed by an absent one gives
    // [true false].
    for (std::size_t k = 0; k < count; ++k) found[k] = module.symbol(text(mxGetCell(prhs[2], k))) != nullptr;
  } else {
    mexErrMsgIdAndTxt("probe:usage", "unknown request");
  }
}
