// MT19937 streams handing out doubles in (0, 1), one current state per thread.
#pragma once

#include <cstdint>

namespace qt {

struct RngState {
  uint32_t words[625];  // 0..623 state vector, 624 position in the current block
  // Words at the end of the block still to be regenerated: a fresh seed regenerates its first
  // block only as far as the words drawn (a trajectory draws a few dozen of 624), in the
  // reference order, so the words are the same. Zero: the block is whole.
  uint32_t stale;
};

// Seeds a state with a 32-bit seed, as the reference mt19937ar init_genrand does.
void rng_seed_state(RngState& state, uint32_t seed);
// Seeds count <= kRngLanes states at once, states[k] from seeds[k]: the seed recurrences run
// side by side in vector lanes (AVX2 where the CPU has it). The same states as
// rng_seed_state.
inline constexpr int kRngLanes = 8;
void rng_seed_states(RngState* states, const uint32_t* seeds, int count);
// Maps a double seed onto the 32-bit seed: fraction dropped, negatives/NaN to 0,
// >= 2^32 saturates to 4294967295, and 0 becomes 5489.
uint32_t rng_seed_word(double seed);
// One tempered word.
uint32_t rng_word(RngState& state);
// One double (a*2^26 + b)/2^53 from two words, never 0.
double rng_uniform_state(RngState& state);

// The calling thread's current state.
void rng_seed(double seed);
double rng_uniform();
RngState& rng_current_state();

// Per-thread streams: seeds every pool thread (thread k: k + 1), the serial in-loop state
// (seed 1) and the serial state (seed 5489). Once per module load.
void rng_init_threads();
// The serial thread switches to its in-loop state around each parallel loop, so that its
// own stream continues as if the loop had not run.
void rng_enter_loop();
void rng_leave_loop();

}  // namespace qt
