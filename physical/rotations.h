// The statistics over rotations. With random orientations every rotation is a kernel call of
// its own (n_rotations = 1) with its own seed, rotationSeed(seed, r): the kernel starts every
// rotation of one call from the same trajectory seeds, so only separate calls are independent
// samples whose spread is an honest error bar. The three axis orientations (RezuvoVE = 0)
// are one call.
//
// runRotation computes call r from the base inputs and r alone, so calls may run in any order
// or at once; a RotationAccumulator folds them in call order, so the estimates never depend
// on which call finished first.
#pragma once

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "physical/inputs.h"
#include "physical/kernel_call.h"
#include "physical/results.h"

namespace qt::physical {

inline constexpr const char* kInterruptedId = "Quintarel:interrupted";

// The kernel stopped a call: invalid input, or an interrupt (id kInterruptedId).
struct KernelError {
  std::string id;
  std::string message;
};

// Calls of the calculation: n_rotations with random orientations, 1 with the axis orientations.
int callCount(const KernelInputs& base);

// The inputs of call r (1-based): n_rotations 1 and seedn rotationSeed(seedn, r) with random
// orientations; the base inputs unchanged with the axis orientations.
KernelInputs rotationInputs(const KernelInputs& base, int call);
// The same without the atom table (which stays the base's).
KernelScalars rotationScalars(const KernelInputs& base, int call);

// Runs call r. `progress` sees the kernel's rotations within the call. The record holds the
// call's scalar inputs; its atom table is left empty (the table is the base's). Throws KernelError.
CallRecord runRotation(const KernelInputs& base, int call, ProgressCallback progress = nullptr, void* user = nullptr);

class RotationAccumulator {
 public:
  // The next call of the calculation, in call order.
  void add(CallRecord record);
  const std::vector<CallRecord>& calls() const { return calls_; }
  // Cross sections of the rotations so far (one per row of out1), finite or not.
  const std::vector<double>& crossSections() const { return ccs_; }
  // The estimates of estimate() over the calls so far.
  Estimates estimate(double densityRatio, bool massKnown) const;
  // estimate()'s cross section and standard error over the calls so far (NaN while undefined).
  double ccs() const;
  double stdError() const;

 private:
  std::vector<CallRecord> calls_;
  std::vector<double> ccs_;
};

// What a caller may watch or decide while the calls run in order; every member is optional.
struct RunHooks {
  std::function<void(int call, int calls)> beforeCall;  // call 1-based, of callCount(base)
  ProgressCallback withinCall = nullptr;                // the kernel's rotations within a call
  void* withinCallUser = nullptr;
  std::function<void(const RotationAccumulator&)> afterCall;
  // Asked after every call: true ends the calculation before callCount(base) calls.
  std::function<bool(const RotationAccumulator&)> enough;
  // When `enough` ends the calculation, the calls still running (all of them later calls,
  // whose results are dropped) are stopped with the process-wide interrupt
  // (Quintarel_requestInterrupt) instead of waited for. Only for a caller that makes no other
  // kernel call meanwhile, in any thread (the program).
  bool stopCallsBeyondTheEnd = false;
};

// Host threads runRotations uses for the calls at once: one per call, up to `threads` (the
// OpenMP thread count of the caller), which the calls share.
int concurrentCalls(const KernelInputs& base, int threads);

// Wall time of a call on one thread from which the last calls get more threads. Shorter
// calls gain less from the cores of the calls that end than they lose to the new OpenMP teams
// (libgomp starts one for every host thread that first runs a call on several threads) and
// to the threads that outnumber the cores (20 rotations of ubiquitin on 15 threads: ahead
// with the split at 270 ms per call, level at 110 ms, behind at 27 ms; C60+ He, 1.2 ms per
// call, 272 rotations: 44 to 48 ms with it, 33 ms without, at a load of 14).
inline constexpr double kTeamCallSeconds = 0.1;

// OpenMP threads of call `call` (1-based) when runRotations has `threads`: the first
// concurrentCalls(base, threads) calls share them evenly; later calls, which start as others
// end, get one each until fewer calls are left to start than there are threads, then, if the
// calls are long (`callSeconds`, the wall time of a call on one thread, at least
// kTeamCallSeconds; unknown: infinity), ceil(threads / calls left) each, up to all of them for
// the last call. At the end the threads outnumber the cores for a while: the cores of the
// calls that end go to the threads of the calls still running, instead of standing idle.
// Short calls keep one thread to the end, as the calls of a run to a target error do.
int callThreads(const KernelInputs& base, int call, int threads,
                double callSeconds = std::numeric_limits<double>::infinity());

// Runs the calls of the calculation, several at once (concurrentCalls, each on callThreads
// threads, callSeconds the mean wall time of the calls finished so far on one thread; a call
// after the first round starts only once one has), and folds them in call order: the results are those of one call after the
// other, on any thread count. With as many calls as threads most calls run single-threaded,
// so on a busy machine no thread waits at the end of a small parallel region for the
// others. The hooks run on the calling thread in call order; withinCall is told when each
// call has finished. Throws KernelError (of the first failed call in order).
RotationAccumulator runRotations(const KernelInputs& base, const RunHooks& hooks = {});

}  // namespace qt::physical
