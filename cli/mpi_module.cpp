// The exported side of libquintarel_mpi.so (cli/mpi_module.h): the MPI calls of the program.
#include "cli/mpi_module.h"

// The C interface only, also when compiled as C++.
#define OMPI_SKIP_MPICXX 1
#define MPICH_SKIP_MPICXX 1
#include <mpi.h>

namespace qt::cli {
namespace {

void start(int* argc, char*** argv, int* rank, int* size) {
  int provided = 0;
  // OpenMP threads never call MPI: only the main thread does.
  MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &provided);
  MPI_Comm_rank(MPI_COMM_WORLD, rank);
  MPI_Comm_size(MPI_COMM_WORLD, size);
}

void finish() { MPI_Finalize(); }

void barrier() { MPI_Barrier(MPI_COMM_WORLD); }

void broadcastSize(unsigned long long* value, int root) {
  MPI_Bcast(value, 1, MPI_UNSIGNED_LONG_LONG, root, MPI_COMM_WORLD);
}

void broadcastChars(char* data, int count, int root) { MPI_Bcast(data, count, MPI_CHAR, root, MPI_COMM_WORLD); }

void gatherInt(int mine, int* all) { MPI_Allgather(&mine, 1, MPI_INT, all, 1, MPI_INT, MPI_COMM_WORLD); }

void gatherSize(unsigned long long mine, unsigned long long* all) {
  MPI_Allgather(&mine, 1, MPI_UNSIGNED_LONG_LONG, all, 1, MPI_UNSIGNED_LONG_LONG, MPI_COMM_WORLD);
}

void gatherDoubles(const double* mine, int count, double* all, const int* counts, const int* offsets) {
  MPI_Allgatherv(mine, count, MPI_DOUBLE, all, counts, offsets, MPI_DOUBLE, MPI_COMM_WORLD);
}

int maxOf(int value) {
  int result = value;
  MPI_Allreduce(&value, &result, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  return result;
}

constexpr MpiCalls kCalls{kMpiModuleAbi, QUINTAREL_VERSION, start, finish, barrier, broadcastSize, broadcastChars,
                          gatherInt, gatherSize, gatherDoubles, maxOf};

}  // namespace
}  // namespace qt::cli

extern "C" __attribute__((visibility("default"))) const qt::cli::MpiCalls* quintarel_mpi_calls() { return &qt::cli::kCalls; }
