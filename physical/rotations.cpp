#include "physical/rotations.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "physical/physics.h"
#include "quintarel/quintarel.h"

namespace qt::physical {

int callCount(const KernelInputs& base) {
  return base[RezuvoVE] == 0.0 ? 1 : static_cast<int>(base[n_rotations]);
}

KernelScalars rotationScalars(const KernelInputs& base, int call) {
  KernelScalars in = base.scalar;
  if (base[RezuvoVE] != 0.0) {
    in[n_rotations] = 1.0;
    in[seedn] = rotationSeed(base[seedn], call);
  }
  return in;
}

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

namespace {

RotationAccumulator runInOrder(const KernelInputs& base, const RunHooks& hooks) {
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

// Wall times of finished calls. Unknown (infinity) before the first: only the first round
// starts then, whose threads do not depend on it.
struct CallTimes {
  double sum = 0.0;
  int count = 0;
  void add(double seconds) {
    sum += seconds;
    ++count;
  }
  double mean() const { return count == 0 ? std::numeric_limits<double>::infinity() : sum / count; }
};

// The calls on `workers` host threads at once, each call's kernel on its share of the
// threads; this thread folds the finished calls in call order and runs the hooks in order, so
// the results and every hook see exactly what runInOrder gives.
RotationAccumulator runConcurrently(const KernelInputs& base, const RunHooks& hooks, int threads, int workers) {
  const int calls = callCount(base);
  struct Slot {
    bool ready = false;
    std::optional<CallRecord> record;
    std::optional<KernelError> error;
  };
  // The slots of the calls started and not yet folded, from call `firstSlot` on: a run to a
  // target error may have tens of thousands of calls and stop after a few hundred, and
  // zeroing a slot for each up front cost more than starting the threads.
  std::deque<Slot> slots;
  int firstSlot = 1;
  std::mutex mutex;
  std::condition_variable finished;
  int next = 1;
  bool stop = false;

  int running = 0;  // calls under way, guarded by mutex
  bool passedOn = false;  // an interrupt was requested again for the calls still running
  CallTimes oneThread;  // the calls finished on one thread, guarded by mutex
  auto work = [&] {
    for (;;) {
      int call;
      double callSeconds;
      {
        std::lock_guard<std::mutex> lock(mutex);
        call = next++;
        if (call > calls || stop) return;
        ++running;
        slots.emplace_back();  // calls start in order: this is slot call - firstSlot
        callSeconds = oneThread.mean();
      }
      const int team = callThreads(base, call, threads, callSeconds);
      omp_set_num_threads(team);
      const auto start = std::chrono::steady_clock::now();
      Slot slot;
      try {
        slot.record = runRotation(base, call);
      } catch (const KernelError& error) {
        slot.error = error;
      } catch (const std::exception& error) {
        slot.error = KernelError{"Quintarel:internal", error.what()};
      }
      slot.ready = true;
      const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (team == 1) oneThread.add(seconds.count());
        --running;
        if (slot.error) {
          // No call starts after a failure. The call that saw an interrupt consumed the
          // request: pass it on to the calls still running, so that they stop now too.
          stop = true;
          if (slot.error->id == kInterruptedId && running > 0) {
            Quintarel_requestInterrupt();
            passedOn = true;
          }
        }
        slots[static_cast<std::size_t>(call - firstSlot)] = std::move(slot);
      }
      finished.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w) pool.emplace_back(work);
  auto joinAll = [&](bool stopRunning) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
      // Every call still running comes after the last one folded. The first to stop consumes
      // the request; the workers pass it on to the others (above).
      if (stopRunning && running > 0) {
        Quintarel_requestInterrupt();
        passedOn = true;
      }
    }
    for (std::thread& t : pool) t.join();
    // A call still running when the request was passed on may have finished before its next
    // poll and left the request standing: it must not stop the caller's next calculation.
    if (passedOn) Quintarel_clearInterrupt();
  };

  RotationAccumulator done;
  try {
    for (int call = 1; call <= calls; ++call) {
      if (hooks.beforeCall) hooks.beforeCall(call, calls);
      Slot slot;
      {
        std::unique_lock<std::mutex> lock(mutex);
        finished.wait(lock, [&] { return !slots.empty() && slots.front().ready; });
        slot = std::move(slots.front());
        slots.pop_front();
        ++firstSlot;
      }
      if (slot.error) throw *slot.error;
      const int rotations = slot.record->call.results.rotations;
      if (hooks.withinCall) hooks.withinCall(rotations, rotations, hooks.withinCallUser);
      done.add(std::move(*slot.record));
      if (hooks.afterCall) hooks.afterCall(done);
      if (hooks.enough && hooks.enough(done)) break;
    }
  } catch (...) {
    joinAll(false);
    throw;
  }
  joinAll(hooks.stopCallsBeyondTheEnd);
  return done;
}

}  // namespace

int concurrentCalls(const KernelInputs& base, int threads) {
  return std::max(1, std::min(threads, callCount(base)));
}

int callThreads(const KernelInputs& base, int call, int threads, double callSeconds) {
  const int workers = concurrentCalls(base, threads);
  if (call <= workers) return threads / workers + (call <= threads % workers ? 1 : 0);
  // Calls after the first round start as others end (only with at least as many calls as
  // threads, so one thread each). Once fewer calls are left to start than there are
  // threads, the later a long call starts the more threads it gets: the cores of the calls
  // that end meanwhile go to its threads, so they do not stand idle while it runs.
  const int left = callCount(base) - call + 1;  // this call and those not started yet
  if (left >= threads || !(callSeconds >= kTeamCallSeconds)) return 1;
  return (threads + left - 1) / left;
}

RotationAccumulator runRotations(const KernelInputs& base, const RunHooks& hooks) {
  const int threads = omp_get_max_threads();
  const int workers = concurrentCalls(base, threads);
  if (workers <= 1) return runInOrder(base, hooks);
  return runConcurrently(base, hooks, threads, workers);
}

}  // namespace qt::physical
