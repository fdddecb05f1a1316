// The rotations of one calculation, run in this process or shared among the ranks of an MPI
// launch, and ended by a target error where one is given. Every rotation is a function of the
// base inputs and its index alone, and every rank folds all of them in rotation order, so the
// results are those of the single-process run to the last bit, whatever the number of ranks.
#pragma once

#include <optional>

#include "cli/comm.h"
#include "physical/rotations.h"
#include "physical/target_error.h"

namespace qt::cli {

struct SharedRun {
  physical::RotationAccumulator done;
  std::optional<physical::Convergence> convergence;  // with a stopping rule
};

// base[n_rotations] bounds the calls (set it to the rule's maximum). With one process this is
// physical::runRotations with the rule as its `enough`. With several, calls are dealt to the
// ranks in turn, a round at a time (with a rule: a block of the rule), and after each round
// every rank holds every call of it; `afterCall` sees the calls in order on every rank,
// `beforeCall` and `withinCall` only the calls rank 0 computes. Throws physical::KernelError
// (the first in call order) on every rank alike.
SharedRun runShared(const physical::KernelInputs& base, const std::optional<physical::StoppingRule>& rule,
                    const physical::RunHooks& hooks, const Comm& comm);

}  // namespace qt::cli
