// Module lifecycle: root context, run-time stack, one-time stream set-up, locks.
#include "gateway/module.h"
#include "hostless/host.h"
#include "sampling/rng.h"

namespace {

emlrtCTX g_rootContext = nullptr;
bool g_firstTime = true;  // true until the first initialisation after loading
omp_lock_t g_plainLock;
omp_nest_lock_t g_nestLock;
bool g_locksReady = false;
// True when Quintarel_initialize made the locks; only then does Quintarel_terminate destroy them,
// so locks set up earlier through initLocks outlive a call.
bool g_locksOwnedByInitialize = false;

}  // namespace

namespace qt::module {

omp_nest_lock_t* countLock() { return &g_nestLock; }
bool locksReady() { return g_locksReady; }

void initLocks() {
  if (g_locksReady) return;
  omp_init_lock(&g_plainLock);
  omp_init_nest_lock(&g_nestLock);
  g_locksReady = true;
}

void destroyLocks() {
  if (!g_locksReady) return;
  omp_destroy_lock(&g_plainLock);
  omp_destroy_nest_lock(&g_nestLock);
  g_locksReady = false;
}

}  // namespace qt::module

extern "C" {

emlrtCTX emlrtGetRootTLSGlobal(void) { return g_rootContext; }

// The plain lock does not nest: a callback that came back here would wait for itself. The locks
// must be set up first.
void emlrtLockerFunction(void (*callback)(void*, void*), void* a, void* b) {
  omp_set_lock(&g_plainLock);
  callback(a, b);
  omp_unset_lock(&g_plainLock);
}

void Quintarel_initialize(void) {
  if (!g_locksReady) {
    qt::module::initLocks();
    g_locksOwnedByInitialize = true;
  }
  if (g_rootContext == nullptr) g_rootContext = qt::host::createContext(0);
  qt::host::enterScope(g_rootContext);  // run-time stack of the call
  // Quintarel_terminate leaves this flag alone, so a later initialisation in the same load skips
  // the stream set-up.
  if (g_firstTime) {
    g_firstTime = false;
    qt::rng_init_threads();
  }
}

// A second call in a row finds nothing left to release and does nothing.
void Quintarel_terminate(void) {
  if (g_rootContext != nullptr) {
    qt::host::destroyContext(g_rootContext);
    g_rootContext = nullptr;
  }
  if (g_locksOwnedByInitialize) {
    qt::module::destroyLocks();
    g_locksOwnedByInitialize = false;
  }
}

// Works on a context of its own, leaving g_rootContext and the locks as they are.
void Quintarel_atexit(void) {
  emlrtCTX context = qt::host::createContext(0);
  qt::host::enterScope(context);
  qt::host::leaveScope(context);
  qt::host::destroyContext(context);
}

}  // extern "C"
