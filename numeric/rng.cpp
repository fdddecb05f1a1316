#include "numeric/rng.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <cmath>

namespace qt {
namespace {

constexpr int kN = 624;
constexpr int kM = 397;

inline uint32_t twist(uint32_t upper, uint32_t lower, uint32_t far) {
  const uint32_t y = (upper & 0x80000000u) | (lower & 0x7FFFFFFFu);
  return far ^ (y >> 1) ^ ((y & 1u) != 0 ? 0x9908B0DFu : 0u);
}

// The reference block regeneration, k upward from 0, split where the indices wrap so that
// no index needs a modulo; the words that wrap read those already regenerated in this pass.
void regenerate(RngStream& s) {
  uint32_t* mt = s.words;
  int k = 0;
  for (; k < kN - kM; ++k) mt[k] = twist(mt[k], mt[k + 1], mt[k + kM]);
  for (; k < kN - 1; ++k) mt[k] = twist(mt[k], mt[k + 1], mt[k + kM - kN]);
  mt[kN - 1] = twist(mt[kN - 1], mt[0], mt[kM - 1]);
  mt[kN] = 0;
}

// Regenerates the stale words of a fresh block up to (not including) end, in the order of the
// whole-block pass above: the words after k still hold the seed values it reads.
void regenerateUpTo(RngStream& s, int end) {
  uint32_t* mt = s.words;
  int k = kN - static_cast<int>(s.stale);
  for (; k < end && k < kN - kM; ++k) mt[k] = twist(mt[k], mt[k + 1], mt[k + kM]);
  for (; k < end && k < kN - 1; ++k) mt[k] = twist(mt[k], mt[k + 1], mt[k + kM - kN]);
  if (k < end) {
    mt[kN - 1] = twist(mt[kN - 1], mt[0], mt[kM - 1]);
    ++k;
  }
  s.stale = static_cast<uint32_t>(kN - k);
}

constexpr int kLazyChunk = 16;  // words regenerated at a time in a fresh block

}  // namespace

void rng_seed_state(RngStream& state, uint32_t seed) {
  uint32_t* mt = state.words;
  mt[0] = seed;
  for (uint32_t k = 1; k < kN; ++k) mt[k] = 1812433253u * (mt[k - 1] ^ (mt[k - 1] >> 30)) + k;
  mt[kN] = kN;
  state.stale = kN;
}

namespace {

void seedLanesPlain(RngStream* states, const uint32_t* seeds, int count) {
  for (int l = 0; l < count; ++l) rng_seed_state(states[l], seeds[l]);
}

#if defined(__x86_64__) || defined(__i386__)
// Eight recurrences in the lanes of one vector; integer arithmetic, so exact in any lanes.
__attribute__((target("avx2"))) void seedLanesAvx2(RngStream* states, const uint32_t* seeds, int count) {
  alignas(32) uint32_t lanes[kRngLanes] = {};
  for (int l = 0; l < count; ++l) lanes[l] = seeds[l];
  __m256i x = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
  const __m256i factor = _mm256_set1_epi32(static_cast<int>(1812433253u));
  for (int l = 0; l < count; ++l) states[l].words[0] = lanes[l];
  for (int k = 1; k < kN; ++k) {
    x = _mm256_add_epi32(_mm256_mullo_epi32(factor, _mm256_xor_si256(x, _mm256_srli_epi32(x, 30))),
                         _mm256_set1_epi32(k));
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), x);
    for (int l = 0; l < count; ++l) states[l].words[k] = lanes[l];
  }
  for (int l = 0; l < count; ++l) {
    states[l].words[kN] = kN;
    states[l].stale = kN;
  }
}
#endif

}  // namespace

void rng_seed_states(RngStream* states, const uint32_t* seeds, int count) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    seedLanesAvx2(states, seeds, count < kRngLanes ? count : kRngLanes);
    return;
  }
#endif
  seedLanesPlain(states, seeds, count < kRngLanes ? count : kRngLanes);
}

uint32_t rng_seed_word(double seed) {
  uint32_t s;
  if (seed < 4294967296.0) {
    s = seed >= 0.0 ? static_cast<uint32_t>(seed) : 0u;
  } else if (seed >= 4294967296.0) {
    s = 4294967295u;
  } else {
    s = 0u;  // NaN
  }
  return s == 0u ? 5489u : s;
}

uint32_t rng_word(RngStream& state) {
  const uint32_t pos = state.words[kN];
  if (pos >= kN - state.stale) {
    if (state.stale == 0) {
      regenerate(state);  // the block is used up
    } else {
      if (state.stale == static_cast<uint32_t>(kN)) state.words[kN] = 0;  // a fresh seed: from word 0
      regenerateUpTo(state, static_cast<int>(state.words[kN]) + kLazyChunk);
    }
  }
  uint32_t y = state.words[state.words[kN]++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

double rng_uniform(RngStream& state) {
  for (;;) {
    const uint32_t a = rng_word(state) >> 5;
    const uint32_t b = rng_word(state) >> 6;
    const double r = (static_cast<double>(a) * 67108864.0 + static_cast<double>(b)) * 1.1102230246251565e-16;
    if (r != 0.0) return r;
  }
}

void rng_seed(RngStream& stream, double seed) { rng_seed_state(stream, rng_seed_word(seed)); }

}  // namespace qt
