// The kernel driver.
#pragma once

#include "ion/params.h"

namespace qt {

// Runs a whole calculation on the calling thread (the driver). Host errors (an interrupt)
// leave as qt::host::HostError; the arrays of the calculation free themselves on the way.
void runKernel(emlrtCTX context, const KernelParams& params, const KernelOutputs& outputs);

}  // namespace qt
