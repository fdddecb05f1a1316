// One kernel call through the library's public C interface.
#pragma once

#include <string>
#include <vector>

#include "physical/inputs.h"

namespace qt::physical {

struct KernelCall {
  KernelResults results;
  std::string errorId;       // empty: the call completed
  std::string errorMessage;
  std::vector<std::string> consoleLines;  // what the kernel printed on its console
  double wallSeconds = 0.0;
};

// Called after every finished rotation; sees progress only.
using ProgressCallback = void (*)(int rotationsDone, int rotationsTotal, void* user);

// Runs Quintarel once: initialize, make out1, call, read the error state, free, terminate.
// The inputs are passed as given; argument checks are the caller's. The kernel reads the
// table in place, not a copy.
KernelCall callKernel(const KernelInputs& inputs, ProgressCallback progress = nullptr, void* user = nullptr);
KernelCall callKernel(const KernelScalars& scalars, const AtomTable& atoms, ProgressCallback progress = nullptr,
                      void* user = nullptr);

}  // namespace qt::physical
