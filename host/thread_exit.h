// Work to do when the calling thread ends, for state a thread keeps for itself.
#pragma once

namespace qt::host {

// Runs routine(value) when the calling thread ends, after the routines registered later.
//
// Thread-local objects with destructors are not used for this on Windows: with the emulated
// thread-local storage of the mingw-w64 build, a thread's storage can be freed before those
// destructors run, which then read freed memory (crashes and corrupted results when host
// threads that called the kernel end). There the routine runs from a POSIX thread key, which
// hands it the value itself. Elsewhere it runs from a thread-local destructor, which also
// keeps a loaded module in place while the routine is pending.
void atThreadExit(void (*routine)(void*), void* value);

}  // namespace qt::host
