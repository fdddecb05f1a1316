// Not built yet: the kernel driver, ion preparation and final statistics.
#include "hostless/host.h"
#include "kernel/params.h"

namespace qt {
void runKernel(emlrtCTX, const KernelParams&, const KernelOutputs&) {
  host::raiseError("Quintarel:notBuilt", "the kernel driver is not built yet");
}
}  // namespace qt
