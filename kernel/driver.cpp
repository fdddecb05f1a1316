// The kernel driver: ion preparation, then per rotation orientation, charge sites, domain
// set-up, trajectory phases and the rotation's result, then the final statistics.
#include "kernel/driver.h"

#include "geometry/domain.h"
#include "host/host.h"
#include "ion/ion.h"
#include "ion/params.h"
#include "kernel/statistics.h"
#include "sampling/phases.h"

namespace qt {

void runKernel(emlrtCTX context, const KernelParams& params, const KernelOutputs& outputs) {
  // The records own their arrays: an error (an interrupt) unwinding the call frees them.
  PreparedIon ion;
  // The orientations draw from this stream alone; the trajectories from streams of their own.
  RngStream main_stream;
  prepareIon(params, outputs, ion, main_stream);

  {
    // The per-rotation records are made once; rotations only resize their arrays.
    DomainRecord domain;
    PhaseResults results;
    const int n_rot = rotationCount(params);
    for (int rot_counter = 0; rot_counter < n_rot; ++rot_counter) {
      const int rot_index = rot_counter + 1;
      orientIon(params, rot_index, ion, main_stream);
      chargeSites(params, ion);
      setupDomain(context, params, ion, domain, outputs.out7);
      RotationTally tally;
      runPhases(context, params, ion, domain, results, outputs.out7, &tally);
      if (outputs.tallies != nullptr) outputs.tallies->push_back(tally);
      rotationResult(params, rot_index, domain, results, ion, outputs);
      host::reportProgress(rot_index, n_rot);
      host::pollInterrupt(context);
    }
  }

  ion.releaseWorkingArrays();
  finalStatistics(params, ion, outputs);
}

}  // namespace qt
