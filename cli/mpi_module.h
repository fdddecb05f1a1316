// MPI as a module of its own (libquintarel_mpi.so), which the program loads only when a
// launcher (mpirun, srun) started it: Open MPI and what it pulls in (its run-time, hwloc,
// libevent, udev) take longer to load than a run of a small ion takes to compute. The
// module's one exported function returns this table of plain functions over the MPI calls
// the program makes (cli/comm.cpp); module and program come from one build, which `abi` and
// `version` check. MPI's default error handler ends the launch on a failure: nothing is
// returned to check, and no exception crosses the table.
#pragma once

namespace qt::cli {

inline constexpr int kMpiModuleAbi = 1;
inline constexpr const char* kMpiModuleEntry = "quintarel_mpi_calls";

struct MpiCalls {
  int abi;
  const char* version;  // the project version the module was built as
  // MPI_Init_thread (funneled: only the main thread calls MPI), then this rank and the size.
  void (*start)(int* argc, char*** argv, int* rank, int* size);
  void (*finish)();
  void (*barrier)();
  // MPI_Bcast from `root` of one unsigned long long, and of `count` chars.
  void (*broadcastSize)(unsigned long long* value, int root);
  void (*broadcastChars)(char* data, int count, int root);
  // MPI_Allgather of one value per rank, into `all` (one per rank, in rank order).
  void (*gatherInt)(int mine, int* all);
  void (*gatherSize)(unsigned long long mine, unsigned long long* all);
  // MPI_Allgatherv of every rank's doubles, `counts` and `offsets` per rank.
  void (*gatherDoubles)(const double* mine, int count, double* all, const int* counts, const int* offsets);
  // MPI_Allreduce with MPI_MAX of one int.
  int (*maxOf)(int value);
};

}  // namespace qt::cli

extern "C" {
using quintarel_mpi_calls_fn = const qt::cli::MpiCalls* (*)();
}
