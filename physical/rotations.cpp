#include "physical/rotations.h"

#include "physical/physics.h"

namespace qt::physical {

int callCount(const KernelInputs& base) {
  return base[RezuvoVE] == 0.0 ? 1 : static_cast<int>(base[n_rotations]);
}

namespace {

KernelScalars rotationScalars(const KernelInputs& base, int call) {
  KernelScalars in = base.scalar;
  if (base[RezuvoVE] != 0.0) {
    in[n_rotations] = 1.0;
    in[seedn] = rotationSeed(base[seedn], call);
  }
  return in;
}

}  // namespace

KernelInputs rotationInputs(const KernelInputs& base, int call) {
  KernelInputs in;
  in.scalar = rotationScalars(base, call);
  in.atoms = base.atoms;
  return in;
}

CallRecord runRotation(const KernelInputs& base, int call, ProgressCallback progress, void* user) {
  // The record keeps the scalar inputs only (its atom table stays empty): a copy of the table
  // per rotation would make memory grow with the rotation count.
  CallRecord record;
  record.inputs.scalar = rotationScalars(base, call);
  record.call = callKernel(record.inputs.scalar, base.atoms, progress, user);
  if (!record.call.errorId.empty()) throw KernelError{record.call.errorId, record.call.errorMessage};
  return record;
}

void RotationAccumulator::add(CallRecord record) {
  for (int r = 0; r < record.call.results.rotations; ++r) {
    ccs_.push_back(rotationCrossSection(record.inputs, record.call.results, r));
  }
  calls_.push_back(std::move(record));
}

Estimates RotationAccumulator::estimate(double densityRatio, bool massKnown) const {
  return physical::estimate(calls_, densityRatio, massKnown);
}

double RotationAccumulator::ccs() const { return estimate(1.0, false).ccs; }

double RotationAccumulator::stdError() const { return estimate(1.0, false).ccsStdError; }

RotationAccumulator runRotations(const KernelInputs& base, const RunHooks& hooks) {
  RotationAccumulator done;
  const int calls = callCount(base);
  for (int call = 1; call <= calls; ++call) {
    if (hooks.beforeCall) hooks.beforeCall(call, calls);
    done.add(runRotation(base, call, hooks.withinCall, hooks.withinCallUser));
    if (hooks.afterCall) hooks.afterCall(done);
    if (hooks.enough && hooks.enough(done)) break;
  }
  return done;
}

}  // namespace qt::physical
