// The module's only view of its host: a thin layer over the standard MEX interface (GNU
// Octave's here). The gateway and the properties record use nothing else of the host, so the
// same gateway sources build against any host that provides the MEX interface; only this
// layer's interrupt wiring is particular to one host.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qt::mexhost {

// The host's array handle (mxArray), opaque to the callers of this layer.
struct HostArray;

// An error to raise on the host: identifier and complete message.
struct Failure {
  std::string id;
  std::string message;
};

// Formats a failure the printf way, so that typed parameters (counts, names) go into the
// message.
Failure failureWith(const char* id, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Raises the failure on the host; does not return. The host leaves the module through its
// own error mechanism, so call it only after everything the call made has been released.
[[noreturn]] void raise(const Failure& failure);

// ---- arguments -----------------------------------------------------------------------
// The element block of a real two-dimensional double argument, owned by the host.
struct MatrixView {
  const double* data;  // column-major; may be null when empty
  std::int32_t rows;
  std::int32_t cols;
};

// A real, dense, 1 x 1 double: its value, or a failure identified by the argument's name.
std::optional<Failure> readRealScalar(const HostArray* argument, const char* name, double* value);
// A real, dense, two-dimensional double with at most maxRows rows and maxCols columns (empty
// extents pass): a view of its block, or a failure identified by the argument's name.
std::optional<Failure> readRealMatrix(const HostArray* argument, const char* name,
                                      std::int32_t maxRows, std::int32_t maxCols, MatrixView* view);

// ---- results -------------------------------------------------------------------------
HostArray* createDoubleScalar(double value);
// A rows x cols double array holding a copy of the column-major elements (none when empty).
HostArray* createDoubleMatrix(std::int32_t rows, std::int32_t cols, const double* elements);
HostArray* createUint32Scalar(std::uint32_t value);
HostArray* createString(const char* text);
HostArray* createLogicalRow(std::size_t count, bool value);
// A rows x 1 cell array of strings.
HostArray* createStringColumn(const std::vector<std::string>& texts);
// A rows x 1 struct array with the given fields, every field empty.
HostArray* createStructColumn(std::size_t rows, const std::vector<const char*>& fieldNames);
// Stores value in field of element index (0-based); the struct takes the value over.
void setField(HostArray* structArray, std::size_t index, const char* field, HostArray* value);

// ---- module lifecycle and console ----------------------------------------------------
// Registers the routine the host runs when it unloads the module.
void registerAtExit(void (*routine)());
// Writes text to the host console. Host's thread only.
void consoleWrite(const char* text);

// ---- interrupt -----------------------------------------------------------------------
// The host's flag that turns non-zero when a signal (the user's Ctrl-C among them) is
// pending; cheap to read from any thread.
const volatile std::sig_atomic_t* interruptFlag();
// True when the pending signal is the user's request to stop. Reads only; any thread.
bool interruptRequested();
// Host's thread, after a calculation stopped on the user's request: takes the request off
// the host, which then reports the stop once, as the module's error.
void acknowledgeInterrupt();

}  // namespace qt::mexhost
