// Host run-time services without a host.
#include "hostless/host.h"

#include <omp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "runtime/emx_record.h"

namespace {

struct HeapEntry {
  void* record;  // nullptr once freed explicitly
  qt::host::FreeRoutine freeRoutine;
};

// Sits in the same block directly in front of the record's bytes, so headerOf can reach it from a
// record pointer by stepping back a fixed size.
struct RecordHeader {
  QuintarelContext* owner;  // nullptr: not registered
  // Index of the record's entry in owner->heap; it means nothing while owner is null.
  std::size_t slot;
  std::max_align_t pad_;    // keeps the record behind it maximally aligned
};

std::atomic<long long> g_allocations{0};
// volatile sig_atomic_t is a type the standard lets a signal handler write.
volatile std::sig_atomic_t g_hostlessFlag = 0;
qt::host::HostHooks g_hooks{nullptr, nullptr, nullptr};

Quintarel_ConsoleFn g_console = nullptr;
void* g_consoleUser = nullptr;
Quintarel_ProgressFn g_progress = nullptr;
void* g_progressUser = nullptr;

thread_local qt::host::HostError t_lastError;
thread_local bool t_hasLastError = false;

RecordHeader* headerOf(void* record) {
  return reinterpret_cast<RecordHeader*>(static_cast<char*>(record) - sizeof(RecordHeader));
}

}  // namespace

struct QuintarelContext {
  int threadNumber = 0;
  std::vector<HeapEntry> heap;
  std::vector<std::size_t> scopes;  // heap size at each open scope
};

namespace qt::host {

const volatile std::sig_atomic_t* breakFlagAddress = &g_hostlessFlag;

void raiseError(const char* id, const char* message) { throw HostError{id, message}; }

void* mallocMex(std::size_t bytes) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // A request for zero bytes becomes one byte, because malloc(0) may return null and would then
  // look like a failure.
  return std::malloc(bytes == 0 ? 1 : bytes);
}
void* callocMex(std::size_t count, std::size_t elementBytes) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::calloc(count == 0 ? 1 : count, elementBytes == 0 ? 1 : elementBytes);
}
void freeMex(void* block) { std::free(block); }
long long allocationCount() { return g_allocations.load(std::memory_order_relaxed); }

void enterScope(emlrtCTX context) { context->scopes.push_back(context->heap.size()); }

// Closes scopes innermost first until depth of them remain; if no more than that are open, nothing
// happens.
void unwindTo(emlrtCTX context, std::size_t depth) {
  while (context->scopes.size() > depth) leaveScope(context);
}

// Frees what was registered since the matching enterScope. With a mark of 3 and a heap of 5
// entries, entry 4 is released, then entry 3, and entries 0 to 2 stay for the outer scopes.
void leaveScope(emlrtCTX context) {
  if (context->scopes.empty()) return;
  const std::size_t mark = context->scopes.back();
  context->scopes.pop_back();
  // Later registrations first, as an unwinding stack would release them.
  while (context->heap.size() > mark) {
    HeapEntry entry = context->heap.back();
    if (entry.record != nullptr) {
      // With the owner cleared, releaseRecord skips its heap lookup and leaves the entry to this
      // loop, which pops it.
      headerOf(entry.record)->owner = nullptr;
      void* record = entry.record;
      entry.freeRoutine(&record);
    }
    context->heap.pop_back();
  }
}

std::size_t scopeDepth(emlrtCTX context) { return context->scopes.size(); }

void breakCheck(emlrtCTX) {
  // An installed stopRequested hook decides alone; the flag is polled only when there is none.
  const bool stop = g_hooks.stopRequested != nullptr ? g_hooks.stopRequested() : (*breakFlagAddress != 0);
  if (stop) raiseError(kInterruptedId, "the calculation was interrupted");
}

void requestInterrupt() { g_hostlessFlag = 1; }
void clearInterrupt() { g_hostlessFlag = 0; }

void consolePrint(const char* text) {
  if (g_hooks.consoleWrite != nullptr) {
    g_hooks.consoleWrite(text);
  } else if (g_console != nullptr) {
    g_console(text, g_consoleUser);
  } else {
    std::fputs(text, stdout);
    std::fflush(stdout);
  }
}

void installHostHooks(const HostHooks& hooks) {
  g_hooks = hooks;
  // Falling back to the module's own flag keeps the pointer non-null, which breakCheck needs
  // because it dereferences it without a test.
  breakFlagAddress = hooks.breakFlag != nullptr ? hooks.breakFlag : &g_hostlessFlag;
}
void removeHostHooks() { installHostHooks(HostHooks{nullptr, nullptr, nullptr}); }

emlrtCTX createContext(int threadNumber) {
  auto* context = new QuintarelContext;
  context->threadNumber = threadNumber;
  return context;
}
void destroyContext(emlrtCTX context) {
  if (context == nullptr) return;
  // Must come before the delete: the heap vector holds raw pointers, so destroying it would not
  // free the records still registered.
  unwindTo(context, 0);
  delete context;
}
int threadNumberOf(emlrtCTX context) { return context->threadNumber; }

void setLastError(const HostError& error) {
  t_lastError = error;
  t_hasLastError = true;
}
void clearLastError() {
  t_hasLastError = false;
  t_lastError = HostError{};
}
// The pointer refers to this thread's own storage, and its contents change with the next
// setLastError or clearLastError on the thread.
const HostError* lastError() { return t_hasLastError ? &t_lastError : nullptr; }

ParallelRegion::ParallelRegion(emlrtCTX parent) {
  // Outside a parallel region there is one context for each thread OpenMP may start, so a maximum
  // of 8 gives contexts numbered 0 to 7. Inside one, a single context is made and takes over the
  // parent's thread number.
  const int count = omp_in_parallel() ? 1 : omp_get_max_threads();
  contexts_.resize(count);
  failed_.assign(count, 0);
  errors_.resize(count);
  for (int t = 0; t < count; ++t) {
    contexts_[t] = createContext(omp_in_parallel() ? threadNumberOf(parent) : t);
    // This scope makes the starting depth 1, so unwinding to depth 1 closes the scopes opened
    // later and keeps this one.
    enterScope(contexts_[t]);
  }
}

ParallelRegion::~ParallelRegion() {
  for (emlrtCTX context : contexts_) destroyContext(context);
}

// An exception may not leave an OpenMP region, so the error is stored under its thread's index,
// after that thread's scopes are unwound, for report to throw later.
void ParallelRegion::capture(int thread, const HostError& error, std::size_t depth) noexcept {
  unwindTo(contexts_[thread], depth);
  errors_[thread] = error;
  failed_[thread] = 1;
}

void ParallelRegion::report() const {
  // The lowest failed index wins: if threads 2 and 5 failed, only the error of thread 2 is thrown.
  for (std::size_t t = 0; t < contexts_.size(); ++t) {
    if (failed_[t]) throw errors_[t];
  }
}

void reportProgress(int rotationsDone, int rotationsTotal) {
  if (g_progress != nullptr) g_progress(rotationsDone, rotationsTotal, g_progressUser);
}

}  // namespace qt::host

namespace qt::detail {

void* allocateRecord(std::size_t recordBytes) {
  void* block = host::mallocMex(sizeof(RecordHeader) + recordBytes);
  auto* header = static_cast<RecordHeader*>(block);
  header->owner = nullptr;
  header->slot = 0;
  return static_cast<char*>(block) + sizeof(RecordHeader);
}

void registerRecord(emlrtCTX context, void* record, host::FreeRoutine freeRoutine) {
  if (context == nullptr) return;
  RecordHeader* header = headerOf(record);
  header->owner = context;
  // Read before the push, so it equals the new entry's index: with 3 entries already there, slot
  // is 3.
  header->slot = context->heap.size();
  context->heap.push_back(HeapEntry{record, freeRoutine});
}

void releaseRecord(void* record) {
  RecordHeader* header = headerOf(record);
  if (header->owner != nullptr) {
    std::vector<HeapEntry>& heap = header->owner->heap;
    // The entry is blanked, not erased, because erasing would shift the slots of later records and
    // upset the marks held in scopes. leaveScope passes over blank entries.
    if (header->slot < heap.size() && heap[header->slot].record == record) heap[header->slot].record = nullptr;
  }
  // The block begins at the header, so that address, not the record's, goes back to free.
  host::freeMex(header);
}

}  // namespace qt::detail

extern "C" {

const char* Quintarel_lastErrorId(void) {
  const qt::host::HostError* e = qt::host::lastError();
  return e != nullptr ? e->id.c_str() : nullptr;
}
const char* Quintarel_lastErrorMessage(void) {
  const qt::host::HostError* e = qt::host::lastError();
  return e != nullptr ? e->message.c_str() : nullptr;
}
void Quintarel_requestInterrupt(void) { qt::host::requestInterrupt(); }
void Quintarel_setConsole(Quintarel_ConsoleFn write, void* user) {
  g_console = write;
  g_consoleUser = user;
}
void Quintarel_setProgress(Quintarel_ProgressFn report, void* user) {
  g_progress = report;
  g_progressUser = user;
}

}  // extern "C"
