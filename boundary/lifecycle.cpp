// Module lifecycle: the root context of each calling thread, the count lock.
//
// Every thread that calls the module gets a root context of its own (emlrtGetRootTLSGlobal),
// so that host threads calling at once share no run-time stack. Quintarel_initialize and
// Quintarel_terminate pair up per caller: the module stays initialised while any
// initialisation is not yet matched, and terminate closes the calling thread's context only.
#include <atomic>

#include "boundary/module.h"
#include "host/host.h"
#include "host/thread_exit.h"
#include "sampling/count_lock.h"

namespace {

std::atomic<int> g_initialisations{0};

// The calling thread's root context: made on first use while the module is initialised,
// closed by terminate (a closed context refuses calls), freed when the thread ends.
struct ThreadRoot {
  emlrtCTX context = nullptr;
};
thread_local ThreadRoot t_root;

void destroyRoot(void* context) { qt::host::destroyRootContext(static_cast<emlrtCTX>(context)); }

emlrtCTX openThreadRoot() {
  if (t_root.context == nullptr) {
    t_root.context = qt::host::createRootContext();
    qt::host::atThreadExit(&destroyRoot, t_root.context);
  } else if (!qt::host::rootIsOpen(t_root.context)) {
    qt::host::setRootOpen(t_root.context, true);
  }
  return t_root.context;
}

}  // namespace

namespace qt::module {

void initLocks() { countLock(); }

bool contextUsable(emlrtCTX context) {
  return context != nullptr && g_initialisations.load() > 0 && host::rootIsOpen(context);
}

}  // namespace qt::module

extern "C" {

emlrtCTX emlrtGetRootTLSGlobal(void) {
  if (t_root.context != nullptr && qt::host::rootIsOpen(t_root.context)) return t_root.context;
  // A thread other than the initialising one gets its own context on first use.
  if (g_initialisations.load() > 0) return openThreadRoot();
  return nullptr;
}

void Quintarel_initialize(void) {
  qt::module::initLocks();
  g_initialisations.fetch_add(1);
  qt::host::enterScope(openThreadRoot());  // run-time stack of the call
}

void Quintarel_terminate(void) {
  int count = g_initialisations.load();
  while (count > 0 && !g_initialisations.compare_exchange_weak(count, count - 1)) {
  }
  // Frees what is still registered on the thread's context; the record stays so that a
  // later call with it is refused rather than run on freed memory.
  if (t_root.context != nullptr) qt::host::setRootOpen(t_root.context, false);
}

void Quintarel_atexit(void) {
  emlrtCTX context = qt::host::createContext(0);
  qt::host::enterScope(context);
  qt::host::leaveScope(context);
  qt::host::destroyContext(context);
}

}  // extern "C"
