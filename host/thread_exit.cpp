/*
 * Keeps a list of exit routines for each thread and drains it last-in, first-out when that thread
 * ends, from a POSIX key's destructor on Windows and from a thread-local object's destructor
 * elsewhere.
 */
#include "host/thread_exit.h"

#include <vector>

#if defined(_WIN32)
#include <pthread.h>

#include <mutex>
#endif

namespace qt::host {

namespace {

struct ExitRoutine {
  void (*routine)(void*);
  void* value;
};

void runAll(std::vector<ExitRoutine>& routines) {
  while (!routines.empty()) {
    // Copied and popped before the call, so no reference into the vector is held if the routine
    // registers another one.
    const ExitRoutine last = routines.back();
    routines.pop_back();
    last.routine(last.value);
  }
}

#if defined(_WIN32)

pthread_key_t g_key;
std::once_flag g_keyOnce;

void runKey(void* list) {
  auto* routines = static_cast<std::vector<ExitRoutine>*>(list);
  runAll(*routines);
  delete routines;
}

std::vector<ExitRoutine>& threadRoutines() {
  std::call_once(g_keyOnce, [] { pthread_key_create(&g_key, &runKey); });
  auto* routines = static_cast<std::vector<ExitRoutine>*>(pthread_getspecific(g_key));
  if (routines == nullptr) {
    routines = new std::vector<ExitRoutine>;
    // The key's destructor runs only for threads that stored a non-null value here.
    pthread_setspecific(g_key, routines);
  }
  return *routines;
}

#else

struct ThreadRoutines {
  std::vector<ExitRoutine> routines;
  ~ThreadRoutines() { runAll(routines); }
};

std::vector<ExitRoutine>& threadRoutines() {
  thread_local ThreadRoutines list;
  return list.routines;
}

#endif

}  // namespace

void atThreadExit(void (*routine)(void*), void* value) { threadRoutines().push_back(ExitRoutine{routine, value}); }

}  // namespace qt::host
