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

inline uint32_t temper(uint32_t y) {
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

inline uint32_t seedStep(uint32_t previous, uint32_t k) { return 1812433253u * (previous ^ (previous >> 30)) + k; }

// The reference block regeneration, k upward from 0, split where the indices wrap so that
// no index needs a modulo; the words that wrap read those already regenerated in this pass.
void regenerate(uint32_t* mt) {
  int k = 0;
  for (; k < kN - kM; ++k) mt[k] = twist(mt[k], mt[k + 1], mt[k + kM]);
  for (; k < kN - 1; ++k) mt[k] = twist(mt[k], mt[k + 1], mt[k + kM - kN]);
  mt[kN - 1] = twist(mt[kN - 1], mt[0], mt[kM - 1]);
}

// Words k .. end - 1 of the whole-block pass above, those before k already regenerated: each
// word reads its successor before that is regenerated and, past kN - kM, a word of this pass.
void twistPlain(uint32_t* mt, int k, int end) {
  for (; k < end && k < kN - kM; ++k) mt[k] = twist(mt[k], mt[k + 1], mt[k + kM]);
  for (; k < end && k < kN - 1; ++k) mt[k] = twist(mt[k], mt[k + 1], mt[k + kM - kN]);
  if (k < end) mt[kN - 1] = twist(mt[kN - 1], mt[0], mt[kM - 1]);
}

void temperPlain(const uint32_t* mt, uint32_t* out, int count) {
  for (int j = 0; j < count; ++j) out[j] = temper(mt[j]);
}

#if defined(__x86_64__) || defined(__i386__)
// Eight words of the pass at once: the eight read successors not yet regenerated (the eighth's
// is the next vector's first) and far words of the block before (k < kN - kM) or already
// regenerated in this pass (at least kN - kM = 227 back), so the lanes do the scalar pass's
// operations on the same values.
__attribute__((target("avx2"))) inline void twist8(uint32_t* mt, int k, int far) {
  const __m256i upper = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mt + k));
  const __m256i lower = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mt + k + 1));
  const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mt + far));
  const __m256i y = _mm256_or_si256(_mm256_and_si256(upper, _mm256_set1_epi32(static_cast<int>(0x80000000u))),
                                    _mm256_and_si256(lower, _mm256_set1_epi32(0x7FFFFFFF)));
  const __m256i odd = _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_and_si256(y, _mm256_set1_epi32(1)));
  const __m256i mag = _mm256_and_si256(odd, _mm256_set1_epi32(static_cast<int>(0x9908B0DFu)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(mt + k),
                      _mm256_xor_si256(_mm256_xor_si256(f, _mm256_srli_epi32(y, 1)), mag));
}

__attribute__((target("avx2"))) inline void twistAvx2(uint32_t* mt, int k, int end) {
  for (; k + 8 <= end && k + 8 <= kN - kM; k += 8) twist8(mt, k, k + kM);
  if (k < kN - kM) {
    twistPlain(mt, k, end < kN - kM ? end : kN - kM);
    k = end < kN - kM ? end : kN - kM;
  }
  for (; k + 8 <= end && k + 8 <= kN - 1; k += 8) twist8(mt, k, k + kM - kN);
  twistPlain(mt, k, end);
}

__attribute__((target("avx2"))) inline void temperAvx2(const uint32_t* mt, uint32_t* out, int count) {
  int j = 0;
  for (; j + 8 <= count; j += 8) {
    __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mt + j));
    y = _mm256_xor_si256(y, _mm256_srli_epi32(y, 11));
    y = _mm256_xor_si256(y, _mm256_and_si256(_mm256_slli_epi32(y, 7), _mm256_set1_epi32(static_cast<int>(0x9D2C5680u))));
    y = _mm256_xor_si256(y, _mm256_and_si256(_mm256_slli_epi32(y, 15), _mm256_set1_epi32(static_cast<int>(0xEFC60000u))));
    y = _mm256_xor_si256(y, _mm256_srli_epi32(y, 18));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), y);
  }
  temperPlain(mt + j, out + j, count - j);
}

// A refill's regeneration and tempering in one function, the passes inlined.
__attribute__((target("avx2"))) void readyAvx2(uint32_t* mt, uint32_t* ready, int pos, int first_stale, int end) {
  if (first_stale < end) twistAvx2(mt, first_stale, end);
  temperAvx2(mt + pos, ready, end - pos);
}

bool hasAvx2() {
  static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return avx2;
}
#else
[[maybe_unused]] constexpr bool hasAvx2() { return false; }
#endif

// Regenerates the block as far as end (the stale words before it) and tempers the words from
// the stream's position up to end into its ready words.
void makeReady(RngStream& s, int end) {
  uint32_t* mt = s.words;
  const int pos = static_cast<int>(mt[kN]);
  const int first_stale = kN - static_cast<int>(s.stale);
#if defined(__x86_64__) || defined(__i386__)
  if (hasAvx2()) {
    readyAvx2(mt, s.ready, pos, first_stale, end);
  } else
#endif
  {
    if (first_stale < end) twistPlain(mt, first_stale, end);
    temperPlain(mt + pos, s.ready, end - pos);
  }
  if (first_stale < end) s.stale = static_cast<uint32_t>(kN - end);
  s.ready_begin = static_cast<uint32_t>(pos);
  s.ready_end = static_cast<uint32_t>(end);
}

}  // namespace

void rng_seed_state(RngStream& state, uint32_t seed) {
  uint32_t* mt = state.words;
  mt[0] = seed;
  for (uint32_t k = 1; k < kN; ++k) mt[k] = seedStep(mt[k - 1], k);
  mt[kN] = kN;
  state.stale = kN;
  state.ready_begin = 0;
  state.ready_end = 0;
}

namespace {

void seedLanesPlain(RngStream* const* states, const uint32_t* seeds, int count) {
  for (int l = 0; l < count; ++l) rng_seed_state(*states[l], seeds[l]);
}

#if defined(__x86_64__) || defined(__i386__)
// Rows r[l] = (v[0][l], ..., v[7][l]): eight successive words of lane l.
__attribute__((target("avx2"))) inline void transpose8(__m256i v[8]) {
  __m256i t[8], u[8];
  for (int j = 0; j < 8; j += 2) {
    t[j] = _mm256_unpacklo_epi32(v[j], v[j + 1]);
    t[j + 1] = _mm256_unpackhi_epi32(v[j], v[j + 1]);
  }
  for (int j = 0; j < 8; j += 4) {
    u[j] = _mm256_unpacklo_epi64(t[j], t[j + 2]);
    u[j + 1] = _mm256_unpackhi_epi64(t[j], t[j + 2]);
    u[j + 2] = _mm256_unpacklo_epi64(t[j + 1], t[j + 3]);
    u[j + 3] = _mm256_unpackhi_epi64(t[j + 1], t[j + 3]);
  }
  for (int j = 0; j < 4; ++j) {
    v[j] = _mm256_permute2x128_si256(u[j], u[j + 4], 0x20);
    v[j + 4] = _mm256_permute2x128_si256(u[j], u[j + 4], 0x31);
  }
}

// Eight recurrences in the lanes of a vector, `Chains` vectors interleaved to hide the
// multiply's latency; integer arithmetic, so exact in any lanes. Eight words of a vector's
// lanes are turned into eight words of each lane and stored a vector at a time; the lanes
// without a stream store into a scratch row.
template <int Chains>
__attribute__((target("avx2"))) void seedChainsAvx2(RngStream* const* states, const uint32_t* seeds, int count) {
  static_assert(kN % 8 == 0);
  constexpr int kLanes = 8 * Chains;
  alignas(32) uint32_t lanes[kLanes] = {};
  alignas(32) uint32_t scratch[8];
  for (int l = 0; l < count; ++l) lanes[l] = seeds[l];
  __m256i x[Chains];
  for (int c = 0; c < Chains; ++c) x[c] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes + 8 * c));
  const __m256i factor = _mm256_set1_epi32(static_cast<int>(1812433253u));
  __m256i k = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi32(1);
  for (int block = 0; block < kN; block += 8) {
    __m256i v[Chains][8];
    for (int j = 0; j < 8; ++j) {
      for (int c = 0; c < Chains; ++c) {
        if (block + j > 0) {
          x[c] = _mm256_add_epi32(_mm256_mullo_epi32(factor, _mm256_xor_si256(x[c], _mm256_srli_epi32(x[c], 30))), k);
        }
        v[c][j] = x[c];
      }
      k = _mm256_add_epi32(k, one);
    }
    for (int c = 0; c < Chains; ++c) {
      transpose8(v[c]);
      for (int l = 0; l < 8; ++l) {
        const int lane = 8 * c + l;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lane < count ? states[lane]->words + block : scratch), v[c][l]);
      }
    }
  }
  for (int l = 0; l < count; ++l) {
    states[l]->words[kN] = kN;
    states[l]->stale = kN;
    states[l]->ready_begin = 0;
    states[l]->ready_end = 0;
  }
}

// Up to eight streams in one chain, up to sixteen in two, more in four: the steps wait on the
// multiply before, so more chains in flight cost little more (rng_bench, per stream: about 103
// ns in two chains of sixteen streams, 69 ns in four of thirty-two).
__attribute__((target("avx2"))) void seedLanesAvx2(RngStream* const* states, const uint32_t* seeds, int count) {
  static_assert(kRngLanes == 32);
  if (count <= 8) {
    seedChainsAvx2<1>(states, seeds, count);
  } else if (count <= 16) {
    seedChainsAvx2<2>(states, seeds, count);
  } else {
    seedChainsAvx2<4>(states, seeds, count);
  }
}
#endif

}  // namespace

void rng_seed_states(RngStream* states, const uint32_t* seeds, int count) {
  count = count < kRngLanes ? count : kRngLanes;
  RngStream* each[kRngLanes];
  for (int l = 0; l < count; ++l) each[l] = states + l;
  rng_seed_streams(each, seeds, count);
}

void rng_seed_streams(RngStream* const* states, const uint32_t* seeds, int count) {
  count = count < kRngLanes ? count : kRngLanes;
#if defined(__x86_64__) || defined(__i386__)
  if (hasAvx2()) {
    seedLanesAvx2(states, seeds, count);
    return;
  }
#endif
  seedLanesPlain(states, seeds, count);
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

uint32_t rng_word_refill(RngStream& state) {
  uint32_t pos = state.words[kN];
  if (pos >= static_cast<uint32_t>(kN)) {
    // The block is used up (or a fresh seed's is still to come): the next is regenerated as
    // it is drawn.
    state.stale = kN;
    state.words[kN] = pos = 0;
  }
  const int end = static_cast<int>(pos) + kRngReady < kN ? static_cast<int>(pos) + kRngReady : kN;
  makeReady(state, end);
  state.words[kN] = pos + 1;
  return state.ready[0];
}

const uint32_t* rng_peek_refill(RngStream& state, int count) {
  uint32_t pos = state.words[kN];
  if (pos >= static_cast<uint32_t>(kN)) {
    // As a draw would: the next block, regenerated as it is drawn.
    state.stale = kN;
    state.words[kN] = pos = 0;
  }
  if (static_cast<int>(pos) + count > kN) return nullptr;
  // The words from pos are tempered again where some were ready: the same words.
  makeReady(state, static_cast<int>(pos) + kRngReady < kN ? static_cast<int>(pos) + kRngReady : kN);
  return state.ready;
}

double rng_uniform_refill(RngStream& state) {
  for (;;) {
    const uint32_t a = rng_word(state);
    const uint32_t b = rng_word(state);
    const double r = rng_double(a, b);
    if (r != 0.0) return r;
  }
}

void rng_seed(RngStream& stream, double seed) { rng_seed_state(stream, rng_seed_word(seed)); }

void rng_reference_words(uint32_t seed, uint32_t* out, int count) {
  uint32_t mt[kN];
  mt[0] = seed;
  for (uint32_t k = 1; k < kN; ++k) mt[k] = seedStep(mt[k - 1], k);
  int pos = kN;
  for (int j = 0; j < count; ++j) {
    if (pos == kN) {
      regenerate(mt);
      pos = 0;
    }
    out[j] = temper(mt[pos++]);
  }
}

}  // namespace qt
