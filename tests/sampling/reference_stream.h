// An independent MT19937 stream (the standard library's) with the kernel's double
// construction, to check the samplers' draws against.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>

namespace qt_test {

class ReferenceStream {
 public:
  explicit ReferenceStream(uint32_t seed) : engine_(seed) {}

  double next() {
    for (;;) {
      const uint32_t a = static_cast<uint32_t>(engine_()) >> 5;
      const uint32_t b = static_cast<uint32_t>(engine_()) >> 6;
      const double r = (a * 67108864.0 + b) / 9007199254740992.0;
      if (r != 0.0) return r;
    }
  }

  // The speed factor: x = 5u accepted when x^4 exp(-x^2) reaches 0.545v.
  double speedFactor() {
    for (;;) {
      const double x = 5.0 * next();
      const double y = 0.545 * next();
      if (std::exp(-x * x) * std::pow(x, 4.0) >= y) return x;
    }
  }

 private:
  std::mt19937 engine_;
};

}  // namespace qt_test
