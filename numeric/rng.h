// MT19937 streams handing out doubles in (0, 1). Every draw names its stream: a calculation
// owns the stream of its orientations, and each thread of a trajectory loop the streams of
// its trajectories; nothing is drawn from a stream kept behind the caller's back.
#pragma once

#include <cstdint>

namespace qt {

struct RngStream {
  uint32_t words[625];  // 0..623 state vector, 624 position in the current block
  // Words at the end of the block still to be regenerated: a fresh seed regenerates its first
  // block only as far as the words drawn (a trajectory draws a few dozen of 624), in the
  // reference order, so the words are the same. Zero: the block is whole.
  uint32_t stale;
};

// Seeds a stream with a 32-bit seed, as the reference mt19937ar init_genrand does.
void rng_seed_state(RngStream& stream, uint32_t seed);
// Seeds count <= kRngLanes streams at once, streams[k] from seeds[k]: the seed recurrences
// run side by side in vector lanes (AVX2 where the CPU has it). The same streams as
// rng_seed_state.
inline constexpr int kRngLanes = 8;
void rng_seed_states(RngStream* streams, const uint32_t* seeds, int count);
// Maps a double seed onto the 32-bit seed: fraction dropped, negatives/NaN to 0,
// >= 2^32 saturates to 4294967295, and 0 becomes 5489.
uint32_t rng_seed_word(double seed);
// Seeds a stream from a double seed (rng_seed_word).
void rng_seed(RngStream& stream, double seed);
// One tempered word.
uint32_t rng_word(RngStream& stream);
// One double (a*2^26 + b)/2^53 from two words, never 0.
double rng_uniform(RngStream& stream);

}  // namespace qt
