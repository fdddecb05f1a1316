// Not built yet: the trajectory integrators.
#include "hostless/host.h"
#include "trajectory/trajectory.h"

namespace qt {
void initTrajectoryScratch(emlrtCTX, const TrajectoryShared&, TrajectoryScratch&) {}
void freeTrajectoryScratch(TrajectoryScratch&) {}
void integrateTrajectoryLoop(emlrtCTX, const TrajectoryShared&, TrajectoryScratch&, double*,
                             emxArray_real_T*, double, double*, double*) {
  host::raiseError("Quintarel:notBuilt", "the trajectory integrators are not built yet");
}
void integrateTrajectoryMatrix(emlrtCTX, const TrajectoryShared&, TrajectoryScratch&, double*,
                               emxArray_real_T*, double, double*, double*) {
  host::raiseError("Quintarel:notBuilt", "the trajectory integrators are not built yet");
}
}  // namespace qt
