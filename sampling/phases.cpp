// Not built yet: phase scheduling and trajectory launch.
#include "hostless/host.h"
#include "sampling/phases.h"

namespace qt {
void initPhaseResults(emlrtCTX, PhaseResults&) {}
void freePhaseResults(PhaseResults&) {}
void runPhases(emlrtCTX, const KernelParams&, const PreparedIon&, DomainRecord&, PhaseResults&, double*) {
  host::raiseError("Quintarel:notBuilt", "the trajectory phases are not built yet");
}
}  // namespace qt
