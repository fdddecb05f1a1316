// Host run-time services without a host.
#include "host/host.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_set>

#include "host/emx_record.h"
#include "host/thread_exit.h"

namespace {

// Keeps the memory, errors, interrupts and console output of a calculation working when no host
// program supplies them. Array records are registered on a context, whose scopes mark positions in
// its list of records; leaving a scope frees what was registered after its mark, and an explicit
// release blanks the record's entry first. Errors travel as thrown HostError values, are gathered
// per thread in a parallel region and rethrown by report(), and can be kept as the thread's last
// error for the C functions at the end. Installed hooks come before the built-in stop flag and
// stdout.
struct HeapEntry {
  void* record;  // nullptr once freed explicitly
  qt::host::FreeRoutine freeRoutine;
};

// Sits directly in front of the record's bytes. While owner is set, slot is the record's index in
// owner's heap, which lets releaseRecord find the entry without a search.
struct RecordHeader {
  QuintarelContext* owner;  // nullptr: not registered
  std::size_t slot;
  std::max_align_t pad_;    // keeps the record behind it maximally aligned
};

std::atomic<long long> g_allocations{0};
volatile std::sig_atomic_t g_hostlessFlag = 0;
qt::host::HostHooks g_hooks{nullptr, nullptr, nullptr};

// The process-wide console and progress hooks, and the calling thread's own (which take
// precedence): each read is a consistent copy of a function and its user pointer.
struct ConsoleHook {
  Quintarel_ConsoleFn write = nullptr;
  void* user = nullptr;
};
struct ProgressHook {
  Quintarel_ProgressFn report = nullptr;
  void* user = nullptr;
};
std::mutex g_hookMutex;
ConsoleHook g_console;
ProgressHook g_progress;
thread_local ConsoleHook t_console;
thread_local ProgressHook t_progress;

// The last error of the thread, made at its first error and freed when the thread ends.
thread_local qt::host::HostError* t_lastError = nullptr;
thread_local bool t_hasLastError = false;
thread_local int t_errorChannelDepth = 0;

// Root contexts handed out to callers: a call checks its context against these, so that a
// context closed by Quintarel_terminate (or never made) is refused instead of used.
std::mutex g_rootMutex;
std::unordered_set<const QuintarelContext*> g_roots;

// Valid only for pointers that came from allocateRecord; any other pointer has no header in front
// of it.
RecordHeader* headerOf(void* record) {
  return reinterpret_cast<RecordHeader*>(static_cast<char*>(record) - sizeof(RecordHeader));
}

}  // namespace

struct QuintarelContext {
  int threadNumber = 0;
  // Guards heap and scopes: a record may be freed on another thread than the one that
  // registered it, and a caller may hand one context to several threads.
  std::mutex lock;
  // In order of registration. Entries are blanked rather than erased from the middle, because the
  // slots in the headers and the marks in scopes are positions in this list.
  std::vector<HeapEntry> heap;
  std::vector<std::size_t> scopes;  // heap size at each open scope
  bool open = true;                 // root contexts: false after Quintarel_terminate
};

namespace qt::host {

const volatile std::sig_atomic_t* breakFlagAddress = &g_hostlessFlag;

void raiseError(const char* id, const char* message) { throw HostError{id, message}; }

// A depth rather than a flag, so that closing an inner channel leaves the outer one open on this
// thread.
ErrorChannel::ErrorChannel() { ++t_errorChannelDepth; }
ErrorChannel::~ErrorChannel() { --t_errorChannelDepth; }
bool errorChannelOpen() { return t_errorChannelDepth > 0; }

// Does not return: it throws while this thread has an error channel open, and otherwise prints and
// aborts.
void outOfMemory(const char* detail) {
  std::string message = "out of memory";
  if (detail != nullptr && *detail != '\0') message += std::string(": ") + detail;
  if (errorChannelOpen()) throw HostError{kOutOfMemoryId, message};
  // A caller of the array routines outside a kernel call has no error channel.
  std::fprintf(stderr, "Quintarel: %s\n", message.c_str());
  std::abort();
}

void* mallocMex(std::size_t bytes) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, so one byte is requested instead and a null result can mean only
  // failure.
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) outOfMemory(nullptr);
  return block;
}
void* callocMex(std::size_t count, std::size_t elementBytes) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* block = std::calloc(count == 0 ? 1 : count, elementBytes == 0 ? 1 : elementBytes);
  if (block == nullptr) outOfMemory(nullptr);
  return block;
}
void freeMex(void* block) { std::free(block); }
long long allocationCount() { return g_allocations.load(std::memory_order_relaxed); }

// The mark is the current heap size. With 5 entries the mark is 5; after two more registrations,
// leaveScope pops indices 6 and 5 and stops at size 5.
void enterScope(emlrtCTX context) {
  std::lock_guard<std::mutex> guard(context->lock);
  context->scopes.push_back(context->heap.size());
}

// Does nothing when the context is already at or below the given depth.
void unwindTo(emlrtCTX context, std::size_t depth) {
  while (scopeDepth(context) > depth) leaveScope(context);
}

void leaveScope(emlrtCTX context) {
  std::unique_lock<std::mutex> guard(context->lock);
  if (context->scopes.empty()) return;
  const std::size_t mark = context->scopes.back();
  context->scopes.pop_back();
  // Later registrations first, as an unwinding stack would release them. Each record is
  // taken off the stack before it is freed, outside the lock.
  while (context->heap.size() > mark) {
    const HeapEntry entry = context->heap.back();
    context->heap.pop_back();
    if (entry.record == nullptr) continue;
    // With the owner cleared, a releaseRecord reached from the free routine skips the heap and its
    // lock.
    headerOf(entry.record)->owner = nullptr;
    // The mutex is not recursive, so a free routine that locks this context again would deadlock
    // if it were still held. The loop reads the heap size afresh after relocking.
    guard.unlock();
    void* record = entry.record;
    entry.freeRoutine(&record);
    guard.lock();
  }
}

std::size_t scopeDepth(emlrtCTX context) {
  std::lock_guard<std::mutex> guard(context->lock);
  return context->scopes.size();
}

void breakCheck(emlrtCTX) {
  // An installed stopRequested decides alone; the flag is read only without one.
  const bool stop = g_hooks.stopRequested != nullptr ? g_hooks.stopRequested() : (*breakFlagAddress != 0);
  if (stop) raiseError(kInterruptedId, "the calculation was interrupted");
}

// Sets the built-in flag, which stays set until clearInterrupt. breakCheck does not see it while a
// host's stopRequested or own flag is installed.
void requestInterrupt() { g_hostlessFlag = 1; }
void clearInterrupt() { g_hostlessFlag = 0; }

void consolePrint(const char* text) {
  // The hook is copied and the mutex released before the call, so a hook may itself call
  // Quintarel_setConsole. A worker thread sees its own t_console, not that of the thread that
  // started it.
  ConsoleHook hook = t_console;
  if (hook.write == nullptr) {
    std::lock_guard<std::mutex> guard(g_hookMutex);
    hook = g_console;
  }
  if (g_hooks.consoleWrite != nullptr) {
    g_hooks.consoleWrite(text);
  } else if (hook.write != nullptr) {
    hook.write(text, hook.user);
  } else {
    std::fputs(text, stdout);
    std::fflush(stdout);
  }
}

void installHostHooks(const HostHooks& hooks) {
  g_hooks = hooks;
  // Never left null, since breakCheck dereferences it.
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
  // Open scopes are left while the context still exists, because freeing their records uses its
  // lock and heap.
  unwindTo(context, 0);
  delete context;
}
int threadNumberOf(emlrtCTX context) { return context->threadNumber; }

emlrtCTX createRootContext() {
  emlrtCTX context = createContext(0);
  std::lock_guard<std::mutex> guard(g_rootMutex);
  g_roots.insert(context);
  return context;
}
void setRootOpen(emlrtCTX context, bool open) {
  // Done before g_rootMutex is taken, so the free routines run without it.
  if (!open) unwindTo(context, 0);
  std::lock_guard<std::mutex> guard(g_rootMutex);
  context->open = open;
}
bool rootIsOpen(emlrtCTX context) {
  std::lock_guard<std::mutex> guard(g_rootMutex);
  // Membership is tested first, so a pointer that is not in the set is never dereferenced.
  return g_roots.count(context) != 0 && context->open;
}
void destroyRootContext(emlrtCTX context) {
  {
    std::lock_guard<std::mutex> guard(g_rootMutex);
    // Taken off the set before the context is deleted, so rootIsOpen refuses it from here on.
    g_roots.erase(context);
  }
  destroyContext(context);
}

void setLastError(const HostError& error) {
  if (t_lastError == nullptr) {
    t_lastError = new HostError;
    atThreadExit([](void* last) { delete static_cast<HostError*>(last); }, t_lastError);
  }
  *t_lastError = error;
  t_hasLastError = true;
}
void clearLastError() {
  t_hasLastError = false;
  // The object is emptied, not deleted: the thread-exit routine still holds its address.
  if (t_lastError != nullptr) *t_lastError = HostError{};
}
const HostError* lastError() { return t_hasLastError ? t_lastError : nullptr; }

ParallelRegion::ParallelRegion(emlrtCTX parent, int mostThreads) {
  // A region inside another gets one context. Otherwise, 8 OpenMP threads with mostThreads 3 give
  // 3, and mostThreads 0 gives 1; the inner max keeps clamp's upper bound from falling below its
  // lower one.
  const int count = omp_in_parallel() ? 1 : std::clamp(omp_get_max_threads(), 1, std::max(mostThreads, 1));
  contexts_.resize(count);
  failed_.assign(count, 0);
  errors_.resize(count);
  for (int t = 0; t < count; ++t) {
    contexts_[t] = createContext(omp_in_parallel() ? threadNumberOf(parent) : t);
    enterScope(contexts_[t]);
  }
}

ParallelRegion::~ParallelRegion() {
  for (emlrtCTX context : contexts_) destroyContext(context);
}

// An exception may not leave an OpenMP region, so the thread's error is stored here for report()
// to throw afterwards. Scopes opened above depth are left first, freeing their records.
void ParallelRegion::capture(int thread, const HostError& error, std::size_t depth) noexcept {
  unwindTo(contexts_[thread], depth);
  errors_[thread] = error;
  failed_[thread] = 1;
}

// Throws the error of the lowest failed index: if threads 2 and 5 failed, that of thread 2.
void ParallelRegion::report() const {
  for (std::size_t t = 0; t < contexts_.size(); ++t) {
    if (failed_[t]) throw errors_[t];
  }
}

void reportProgress(int rotationsDone, int rotationsTotal) {
  ProgressHook hook = t_progress;
  if (hook.report == nullptr) {
    std::lock_guard<std::mutex> guard(g_hookMutex);
    hook = g_progress;
  }
  if (hook.report != nullptr) hook.report(rotationsDone, rotationsTotal, hook.user);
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
  // Without a context the record stays unowned, and no scope will free it.
  if (context == nullptr) return;
  RecordHeader* header = headerOf(record);
  std::lock_guard<std::mutex> guard(context->lock);
  header->owner = context;
  header->slot = context->heap.size();
  context->heap.push_back(HeapEntry{record, freeRoutine});
}

void releaseRecord(void* record) {
  RecordHeader* header = headerOf(record);
  if (QuintarelContext* owner = header->owner) {
    std::lock_guard<std::mutex> guard(owner->lock);
    std::vector<HeapEntry>& heap = owner->heap;
    // Blanking the entry keeps leaveScope from freeing the record a second time. The slot is used
    // only if it still names this record.
    if (header->slot < heap.size() && heap[header->slot].record == record) heap[header->slot].record = nullptr;
  }
  host::freeMex(header);
}

}  // namespace qt::detail

extern "C" {

// Null when the thread has no error. The text belongs to the thread's stored error, so copy it
// before the next error is set or cleared.
const char* Quintarel_lastErrorId(void) {
  const qt::host::HostError* e = qt::host::lastError();
  return e != nullptr ? e->id.c_str() : nullptr;
}
const char* Quintarel_lastErrorMessage(void) {
  const qt::host::HostError* e = qt::host::lastError();
  return e != nullptr ? e->message.c_str() : nullptr;
}
void Quintarel_requestInterrupt(void) { qt::host::requestInterrupt(); }
void Quintarel_clearInterrupt(void) { qt::host::clearInterrupt(); }
// A null write restores the stdout fallback for threads without a hook of their own.
void Quintarel_setConsole(Quintarel_ConsoleFn write, void* user) {
  std::lock_guard<std::mutex> guard(g_hookMutex);
  g_console = ConsoleHook{write, user};
}
void Quintarel_setProgress(Quintarel_ProgressFn report, void* user) {
  std::lock_guard<std::mutex> guard(g_hookMutex);
  g_progress = ProgressHook{report, user};
}
// Needs no lock, as the hook is thread-local; a null write returns this thread to the process-wide
// hook.
void Quintarel_setThreadConsole(Quintarel_ConsoleFn write, void* user) { t_console = ConsoleHook{write, user}; }
void Quintarel_setThreadProgress(Quintarel_ProgressFn report, void* user) { t_progress = ProgressHook{report, user}; }

}  // extern "C"
