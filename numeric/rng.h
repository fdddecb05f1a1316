// MT19937 streams handing out doubles in (0, 1). Every draw names its stream: a calculation
// owns the stream of its orientations, and each thread of a trajectory loop the streams of
// its trajectories; nothing is drawn from a stream kept behind the caller's back.
#pragma once

#include <cstdint>

namespace qt {

// Tempered words made ready at a time: a trajectory draws about a hundred words (a few dozen
// to a few hundred), so its block is regenerated and tempered only as far as it draws.
inline constexpr int kRngReady = 64;

struct RngStream {
  uint32_t words[625];  // 0..623 state vector, 624 position in the current block
  // Words at the end of the block still to be regenerated: a fresh block is regenerated only
  // as far as the words drawn, in the order of the whole-block pass, so the words are the
  // same. Zero: the block is whole.
  uint32_t stale;
  // The tempered words of block positions ready_begin .. ready_end - 1 (ready_end <= 624);
  // a draw at a position below ready_end takes its word from here.
  uint32_t ready_begin;
  uint32_t ready_end;
  uint32_t ready[kRngReady];
};

// Seeds a stream with a 32-bit seed, as the reference mt19937ar init_genrand does.
void rng_seed_state(RngStream& stream, uint32_t seed);
// Seeds count <= kRngLanes streams at once, streams[k] from seeds[k]: the seed recurrences
// run side by side in vector lanes (AVX2 where the CPU has it: up to four interleaved vectors
// of eight, each step's multiply waiting on the one before). The same streams as
// rng_seed_state.
inline constexpr int kRngLanes = 32;
void rng_seed_states(RngStream* streams, const uint32_t* seeds, int count);
// The same into streams wherever they are (*streams[k] from seeds[k], all distinct), so that
// a caller seeds each stream where it is drawn from rather than copying it there.
void rng_seed_streams(RngStream* const* streams, const uint32_t* seeds, int count);
// Maps a double seed onto the 32-bit seed: fraction dropped, negatives/NaN to 0,
// >= 2^32 saturates to 4294967295, and 0 becomes 5489.
uint32_t rng_seed_word(double seed);
// Seeds a stream from a double seed (rng_seed_word).
void rng_seed(RngStream& stream, double seed);

// The next word when none is ready: regenerates and tempers the next words of the block
// (a new block once it is used up), then hands out the first.
uint32_t rng_word_refill(RngStream& stream);

// One tempered word.
inline uint32_t rng_word(RngStream& stream) {
  const uint32_t pos = stream.words[624];
  if (pos < stream.ready_end) {
    stream.words[624] = pos + 1;
    return stream.ready[pos - stream.ready_begin];
  }
  return rng_word_refill(stream);
}

// The double of a pair of words: (a >> 5) 2^26 + (b >> 6), times 2^-53.
inline constexpr double kRngHighScale = 67108864.0;
inline constexpr double kRngUnit = 1.1102230246251565e-16;
inline double rng_double(uint32_t a, uint32_t b) {
  return (static_cast<double>(a >> 5) * kRngHighScale + static_cast<double>(b >> 6)) * kRngUnit;
}

// The double from the next two words when they are not both ready, or when the two ready
// ones gave 0.
double rng_uniform_refill(RngStream& stream);

// One double (a*2^26 + b)/2^53 from two words, never 0 (a pair giving 0 is drawn again).
inline double rng_uniform(RngStream& stream) {
  const uint32_t pos = stream.words[624];
  if (pos + 1 < stream.ready_end) {
    const uint32_t* w = stream.ready + (pos - stream.ready_begin);
    stream.words[624] = pos + 2;
    const double r = rng_double(w[0], w[1]);
    if (r != 0.0) return r;
  }
  return rng_uniform_refill(stream);
}

// The next `count` words of the stream (count <= kRngReady), tempered, without drawing them:
// made ready first when they are not; nullptr when the block ends before the last of them
// (they are then drawn one by one). A sampler that decides several candidates from the words
// at once looks at them here and draws those it used with rng_skip.
const uint32_t* rng_peek_refill(RngStream& stream, int count);
inline const uint32_t* rng_peek(RngStream& stream, int count) {
  const uint32_t pos = stream.words[624];
  if (pos + static_cast<uint32_t>(count) <= stream.ready_end) return stream.ready + (pos - stream.ready_begin);
  return rng_peek_refill(stream, count);
}
// Draws `count` words that rng_peek returned.
inline void rng_skip(RngStream& stream, int count) { stream.words[624] += static_cast<uint32_t>(count); }

// The plain reference: the first `count` words of the stream of `seed`, from the whole state
// seeded word by word and regenerated a whole block at a time, each word tempered alone.
void rng_reference_words(uint32_t seed, uint32_t* out, int count);

}  // namespace qt
