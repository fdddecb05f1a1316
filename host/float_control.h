// The x87 precision of the calling thread, fixed while the kernel computes on it.
//
// The Windows build's math library (mingw-w64's pow, sin, cos, exp) computes on the x87
// unit, and its precision control differs between threads there: the C run-time of a
// mingw-w64 program sets 64-bit precision on the main thread, while Windows starts every
// other thread (and MSVC-built hosts run) with 53-bit. The same call would give other bits
// on another thread, so the kernel sets 64-bit precision while it computes and gives the
// thread its own setting back after. Elsewhere there is nothing to do (SSE arithmetic, and a
// math library that does not depend on it).
#pragma once

namespace qt::host {

class FloatControl {
 public:
#if defined(_WIN32) && (defined(__x86_64__) || defined(__i386__))
  FloatControl() {
    __asm__ volatile("fnstcw %0" : "=m"(saved_));
    const unsigned short extended = static_cast<unsigned short>(saved_ | 0x0300u);  // PC = 11
    __asm__ volatile("fldcw %0" : : "m"(extended));
  }
  ~FloatControl() { __asm__ volatile("fldcw %0" : : "m"(saved_)); }

 private:
  unsigned short saved_ = 0;
#else
  FloatControl() = default;
#endif
  FloatControl(const FloatControl&) = delete;
  FloatControl& operator=(const FloatControl&) = delete;
};

}  // namespace qt::host
