// The processes of a run: one, or the ranks of an MPI launch (mpirun, srun). Built without
// MPI, or started without a launcher, there is one process and every call is trivial.
#pragma once

#include <string>
#include <vector>

namespace qt::cli {

struct MpiCalls;

class Comm {
 public:
  Comm() = default;  // one process
  int rank() const { return rank_; }
  int size() const { return size_; }
  bool root() const { return rank_ == 0; }

  void barrier() const;
  // Rank 0's text, on every rank.
  std::string broadcast(const std::string& text) const;
  // Every rank's values, concatenated in rank order, on every rank.
  std::vector<double> allGather(const std::vector<double>& mine) const;
  // Every rank's text, in rank order, on every rank.
  std::vector<std::string> allGatherText(const std::string& mine) const;
  // The largest of the ranks' values, on every rank.
  int maxOf(int value) const;

 private:
  friend class MpiSession;
  int rank_ = 0;
  int size_ = 1;
  const MpiCalls* mpi_ = nullptr;  // the MPI module's calls, while MPI runs
};

// Starts MPI for the program's lifetime when the program was built with MPI and started by a
// launcher; otherwise does nothing. MPI comes from the module libquintarel_mpi.so, loaded
// only then (cli/mpi_module.h): when it cannot be loaded, failure() says why, in one line,
// and there is one process.
class MpiSession {
 public:
  MpiSession(int& argc, char**& argv);
  ~MpiSession();
  MpiSession(const MpiSession&) = delete;
  MpiSession& operator=(const MpiSession&) = delete;
  const Comm& world() const { return world_; }
  const std::string& failure() const { return failure_; }
  // Whether this process is the first rank as the launcher numbers them (true when it does
  // not say): the one to report a failure before MPI runs.
  static bool firstByLauncher();

 private:
  Comm world_;
  std::string failure_;
};

// Whether the program was built with MPI.
bool mpiBuilt();

}  // namespace qt::cli
