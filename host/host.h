// Host run-time services the kernel relies on: per-thread context, allocation, memory scopes
// that free registered arrays when an error unwinds, interrupt polling, error capture in
// parallel loops, and the console. Without a host these are plain; a host layer (the MEX
// gateway) plugs its interrupt source and console in through HostHooks.
#pragma once

#include <csignal>
#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "host/float_control.h"
#include "quintarel/quintarel.h"

namespace qt::host {

// An error raised through the host's error channel. It never passes through C callers:
// Quintarel and the parallel regions catch it and report it.
struct HostError {
  std::string id;
  std::string message;
};

[[noreturn]] void raiseError(const char* id, const char* message);

// Identifier of the error raised when the user asks a calculation to stop.
inline constexpr const char* kInterruptedId = "Quintarel:interrupted";
// Identifier of the error raised when memory for an array cannot be had.
inline constexpr const char* kOutOfMemoryId = "Quintarel:outOfMemory";

// Open while the calling thread runs a kernel call or a thread of its parallel loops: there a
// host error is caught and reported. Outside, an allocation failure has no way back to the
// caller of the array routines and ends the process with a message.
class ErrorChannel {
 public:
  ErrorChannel();
  ~ErrorChannel();
  ErrorChannel(const ErrorChannel&) = delete;
  ErrorChannel& operator=(const ErrorChannel&) = delete;
};
bool errorChannelOpen();
// Raises kOutOfMemoryId ("out of memory[: detail]") in an open channel, else aborts.
[[noreturn]] void outOfMemory(const char* detail);

// ---- memory --------------------------------------------------------------------------
// Both raise "out of memory" (see outOfMemory) instead of returning NULL.
void* mallocMex(std::size_t bytes);
void* callocMex(std::size_t count, std::size_t elementBytes);
void freeMex(void* block);
// Number of blocks handed out by mallocMex/callocMex so far in this process (all threads).
long long allocationCount();

// ---- memory scopes -------------------------------------------------------------------
// Registers an array record with the routine that frees it; records made by emxInit carry
// the context they were registered on, so that freeing them deregisters them.
using FreeRoutine = void (*)(void** handle);
void enterScope(emlrtCTX context);
// Frees any registered array of the innermost scope that is still alive, then closes it.
void leaveScope(emlrtCTX context);
// After an error: frees every registered array above the given scope depth.
void unwindTo(emlrtCTX context, std::size_t depth);
std::size_t scopeDepth(emlrtCTX context);

// ---- interrupt -----------------------------------------------------------------------
// The flag the kernel polls; the check runs only when it reads non-zero.
extern const volatile std::sig_atomic_t* breakFlagAddress;
// Raises kInterruptedId when the host confirms that the user asked to stop.
void breakCheck(emlrtCTX context);
inline void pollInterrupt(emlrtCTX context) {
  if (*breakFlagAddress != 0) breakCheck(context);
}
void requestInterrupt();
void clearInterrupt();

// ---- console -------------------------------------------------------------------------
void consolePrint(const char* text);

// ---- host plug-in --------------------------------------------------------------------
struct HostHooks {
  const volatile std::sig_atomic_t* breakFlag;  // polled flag; nullptr: the host-less flag
  bool (*stopRequested)();                      // nullptr: a set flag means stop
  void (*consoleWrite)(const char* text);       // nullptr: standard output
};
void installHostHooks(const HostHooks& hooks);
void removeHostHooks();

// ---- contexts ------------------------------------------------------------------------
emlrtCTX createContext(int threadNumber);
void destroyContext(emlrtCTX context);
int threadNumberOf(emlrtCTX context);

// Root contexts, the ones callers are given: registered so that a call can tell an open one
// from one that was closed (Quintarel_terminate) or never made. Closing frees what is
// registered on it; the record itself stays until destroyRootContext.
emlrtCTX createRootContext();
void setRootOpen(emlrtCTX context, bool open);
bool rootIsOpen(emlrtCTX context);
void destroyRootContext(emlrtCTX context);

// Error of the last Quintarel call on this thread (empty id: none).
void setLastError(const HostError& error);
void clearLastError();
const HostError* lastError();

// ---- parallel regions ----------------------------------------------------------------
// One per parallel loop, made by the calling thread before the loop: gives every thread of
// the loop its own context, captures a host error raised on a thread (that thread skips
// its remaining work) and reports it on the calling thread after the loop. The loop has
// OpenMP's thread count (one inside another parallel region), at most `mostThreads` (the
// threads its work can use; at least one).
class ParallelRegion {
 public:
  explicit ParallelRegion(emlrtCTX parent, int mostThreads = std::numeric_limits<int>::max());
  ~ParallelRegion();
  ParallelRegion(const ParallelRegion&) = delete;
  ParallelRegion& operator=(const ParallelRegion&) = delete;

  int threadCount() const { return static_cast<int>(contexts_.size()); }
  emlrtCTX threadContext(int thread) const { return contexts_[thread]; }
  bool failed(int thread) const { return failed_[thread] != 0; }

  // Runs work(context) for the given thread unless it has already failed. A host error
  // frees what the work registered, marks the thread failed and is kept for report().
  template <class Work>
  void run(int thread, Work&& work) noexcept {
    if (failed_[thread]) return;
    emlrtCTX context = contexts_[thread];
    const std::size_t depth = scopeDepth(context);
    ErrorChannel channel;
    [[maybe_unused]] const FloatControl floatControl;
    try {
      work(context);
    } catch (const HostError& error) {
      capture(thread, error, depth);
    } catch (const std::bad_alloc&) {
      capture(thread, HostError{kOutOfMemoryId, "out of memory"}, depth);
    } catch (...) {
      capture(thread, HostError{"Quintarel:internal", "unexpected failure in a parallel loop"},
              depth);
    }
  }

  // On the calling thread after the loop: re-raises the error of the lowest failed thread.
  void report() const;

 private:
  void capture(int thread, const HostError& error, std::size_t depth) noexcept;
  std::vector<emlrtCTX> contexts_;
  std::vector<unsigned char> failed_;
  std::vector<HostError> errors_;
};

// ---- progress ------------------------------------------------------------------------
void reportProgress(int rotationsDone, int rotationsTotal);

}  // namespace qt::host
