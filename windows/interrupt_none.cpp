// The interrupt of the host layer for MATLAB on Windows. The documented MEX interface offers
// no way to see the user's Ctrl-C while a MEX function runs, so a calculation started from
// MATLAB runs to its end: the flag the kernel polls never rises.
#include "mexhost/mexhost.h"

namespace qt::mexhost {

namespace {
const volatile std::sig_atomic_t kNeverRaised = 0;
}  // namespace

const volatile std::sig_atomic_t* interruptFlag() { return &kNeverRaised; }

bool interruptRequested() { return false; }

void acknowledgeInterrupt() {}

}  // namespace qt::mexhost
