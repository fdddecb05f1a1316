// libmex.dll of the Windows test host: the MEX functions Quintarel.mexw64 imports (the names of
// windows/libmex.def) and the call harness of the host program (mex_host.h). An error the
// module raises leaves it as on a MATLAB host: the error call does not return, control goes
// back to the host, whose caller sees the identifier and the message.
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "mex.h"
#include "mex_host.h"

namespace {

std::jmp_buf* g_callFrame = nullptr;
std::string g_errorId;
std::string g_errorMessage;
std::string g_console;
void (*g_atExit)(void) = nullptr;

std::string format(const char* format, std::va_list arguments) {
  std::va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

}  // namespace

extern "C" {

int mexPrintf(const char* fmt, ...) {
  std::va_list arguments;
  va_start(arguments, fmt);
  const std::string text = format(fmt, arguments);
  va_end(arguments);
  g_console += text;
  return static_cast<int>(text.size());
}

void mexErrMsgIdAndTxt(const char* identifier, const char* fmt, ...) {
  std::va_list arguments;
  va_start(arguments, fmt);
  g_errorMessage = format(fmt, arguments);
  va_end(arguments);
  g_errorId = identifier;
  if (g_callFrame == nullptr) testhost_fault("mexErrMsgIdAndTxt outside a call");
  std::longjmp(*g_callFrame, 1);
}

int mexAtExit(void (*routine)(void)) {
  g_atExit = routine;
  return 0;
}

int testhost_call(testhost_mex_function entry, int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  static std::jmp_buf frame;
  g_errorId.clear();
  g_errorMessage.clear();
  g_callFrame = &frame;
  if (setjmp(frame) != 0) {
    g_callFrame = nullptr;
    return 1;
  }
  entry(nlhs, plhs, nrhs, prhs);
  g_callFrame = nullptr;
  return 0;
}

const char* testhost_error_id(void) { return g_errorId.c_str(); }
const char* testhost_error_message(void) { return g_errorMessage.c_str(); }

const char* testhost_take_console(void) {
  static std::string taken;
  taken.swap(g_console);
  g_console.clear();
  return taken.c_str();
}

int testhost_run_atexit(void) {
  if (g_atExit == nullptr) return 0;
  void (*routine)(void) = g_atExit;
  g_atExit = nullptr;
  routine();
  return 1;
}

}  // extern "C"
