#include "cli/comm.h"

#include <algorithm>
#include <cstdlib>

#ifdef QUINTAREL_WITH_MPI
// The C interface only, also when compiled as C++.
#define OMPI_SKIP_MPICXX 1
#define MPICH_SKIP_MPICXX 1
#include <mpi.h>
#endif

namespace qt::cli {

#ifdef QUINTAREL_WITH_MPI

namespace {

// Launchers set one of these in every rank's environment (OpenMPI, PMI/PMIx of Slurm and
// MPICH's hydra); a program started by hand does not start MPI.
bool launchedByMpi() {
  for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK", "PMI_SIZE"}) {
    if (std::getenv(name) != nullptr) return true;
  }
  return false;
}

}  // namespace

bool mpiBuilt() { return true; }

MpiSession::MpiSession(int& argc, char**& argv) {
  if (!launchedByMpi()) return;
  int provided = 0;
  // OpenMP threads never call MPI: only the main thread does.
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  MPI_Comm_rank(MPI_COMM_WORLD, &world_.rank_);
  MPI_Comm_size(MPI_COMM_WORLD, &world_.size_);
  world_.mpi_ = true;
}

MpiSession::~MpiSession() {
  if (world_.mpi_) MPI_Finalize();
}

void Comm::barrier() const {
  if (mpi_) MPI_Barrier(MPI_COMM_WORLD);
}

std::string Comm::broadcast(const std::string& text) const {
  if (!mpi_) return text;
  unsigned long long size = text.size();
  MPI_Bcast(&size, 1, MPI_UNSIGNED_LONG_LONG, 0, MPI_COMM_WORLD);
  std::string result = rank_ == 0 ? text : std::string(size, '\0');
  // In pieces: MPI counts are int.
  for (unsigned long long done = 0; done < size;) {
    const int piece = static_cast<int>(std::min<unsigned long long>(size - done, 1ull << 30));
    MPI_Bcast(result.data() + done, piece, MPI_CHAR, 0, MPI_COMM_WORLD);
    done += static_cast<unsigned long long>(piece);
  }
  return result;
}

std::vector<double> Comm::allGather(const std::vector<double>& mine) const {
  if (!mpi_) return mine;
  const int count = static_cast<int>(mine.size());
  std::vector<int> counts(static_cast<std::size_t>(size_)), offsets(static_cast<std::size_t>(size_));
  MPI_Allgather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
  int total = 0;
  for (int r = 0; r < size_; ++r) {
    offsets[static_cast<std::size_t>(r)] = total;
    total += counts[static_cast<std::size_t>(r)];
  }
  std::vector<double> all(static_cast<std::size_t>(total));
  MPI_Allgatherv(mine.data(), count, MPI_DOUBLE, all.data(), counts.data(), offsets.data(), MPI_DOUBLE, MPI_COMM_WORLD);
  return all;
}

std::vector<std::string> Comm::allGatherText(const std::string& mine) const {
  if (!mpi_) return {mine};
  const unsigned long long size = mine.size();
  std::vector<unsigned long long> sizes(static_cast<std::size_t>(size_));
  MPI_Allgather(&size, 1, MPI_UNSIGNED_LONG_LONG, sizes.data(), 1, MPI_UNSIGNED_LONG_LONG, MPI_COMM_WORLD);
  std::vector<std::string> all(static_cast<std::size_t>(size_));
  // Each rank's text from that rank, in pieces (MPI counts are int).
  for (int r = 0; r < size_; ++r) {
    std::string& text = all[static_cast<std::size_t>(r)];
    text = r == rank_ ? mine : std::string(sizes[static_cast<std::size_t>(r)], '\0');
    for (unsigned long long done = 0; done < text.size();) {
      const int piece = static_cast<int>(std::min<unsigned long long>(text.size() - done, 1ull << 30));
      MPI_Bcast(text.data() + done, piece, MPI_CHAR, r, MPI_COMM_WORLD);
      done += static_cast<unsigned long long>(piece);
    }
  }
  return all;
}

int Comm::maxOf(int value) const {
  if (!mpi_) return value;
  int result = value;
  MPI_Allreduce(&value, &result, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  return result;
}

#else

bool mpiBuilt() { return false; }
MpiSession::MpiSession(int&, char**&) {}
MpiSession::~MpiSession() = default;
void Comm::barrier() const {}
std::string Comm::broadcast(const std::string& text) const { return text; }
std::vector<double> Comm::allGather(const std::vector<double>& mine) const { return mine; }
std::vector<std::string> Comm::allGatherText(const std::string& mine) const { return {mine}; }
int Comm::maxOf(int value) const { return value; }

#endif

}  // namespace qt::cli
