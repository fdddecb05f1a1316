// GNU Octave's interrupt, as the kernel sees it.
//
// Octave's signal handler does no more than set two variables: octave_signal_caught (any
// signal is pending) and, for SIGINT, it increments octave_interrupt_state. Octave's own code
// reacts at its next octave_quit(), which throws octave::interrupt_exception on the thread
// that calls it. The kernel must not let that exception loose on its loop threads, so it
// never calls octave_quit(): it polls octave_signal_caught like its own flag, reads
// octave_interrupt_state to decide whether the pending signal asks it to stop, and leaves
// through its own error channel. Back on the host's thread the gateway takes the request off
// Octave's state (acknowledgeInterrupt) and raises the stop as an ordinary error.
#include <octave/quit.h>

#include "mexhost/mexhost.h"

namespace qt::mexhost {

const volatile std::sig_atomic_t* interruptFlag() { return &octave_signal_caught; }

bool interruptRequested() {
  // Written by the signal handler on whatever thread it runs on: read it afresh every time.
  return *static_cast<volatile std::sig_atomic_t*>(&octave_interrupt_state) > 0;
}

void acknowledgeInterrupt() {
  // Octave's recovery at the prompt does the same after handling an interrupt. The other
  // pending signals stay flagged in octave_signal_caught for Octave's next octave_quit().
  if (octave_interrupt_state > 0) octave_interrupt_state = 0;
}

}  // namespace qt::mexhost
