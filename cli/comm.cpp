#include "cli/comm.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cli/mpi_module.h"

#ifdef QUINTAREL_WITH_MPI
#include <dlfcn.h>
#include <unistd.h>

#include "io/program_folder.h"
#endif

namespace qt::cli {

namespace {

// Launchers set one of these in every rank's environment (OpenMPI, PMI/PMIx of Slurm and
// MPICH's hydra); a program started by hand does not start MPI.
[[maybe_unused]] bool launchedByMpi() {
  for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK", "PMI_SIZE"}) {
    if (std::getenv(name) != nullptr) return true;
  }
  return false;
}

#ifdef QUINTAREL_WITH_MPI

constexpr const char* kModuleName = QUINTAREL_MPI_MODULE_NAME;

// The module's calls, looked for beside the program (the build tree) and then where
// `cmake --install` puts it, relative to the program; null with `why` set when not found.
const MpiCalls* loadModule(std::string& why) {
  const std::string folder = io::programFolder();
  if (folder.empty()) {
    why = std::string("the MPI module ") + kModuleName + " cannot be found: the program's folder is not known";
    return nullptr;
  }
  const std::string candidates[] = {folder + "/" + kModuleName, folder + "/" + QUINTAREL_MPI_MODULE_DIR + "/" + kModuleName};
  for (const std::string& path : candidates) {
    if (access(path.c_str(), F_OK) != 0) continue;
    // Global: Open MPI's own plugins find its symbols there.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
      const char* reason = dlerror();
      why = "the MPI module " + path + " cannot be loaded: " + (reason ? reason : "unknown reason");
      return nullptr;
    }
    const auto entry = reinterpret_cast<quintarel_mpi_calls_fn>(dlsym(handle, kMpiModuleEntry));
    const MpiCalls* calls = entry ? entry() : nullptr;
    if (calls == nullptr || calls->abi != kMpiModuleAbi || std::strcmp(calls->version, QUINTAREL_VERSION) != 0) {
      why = "the MPI module " + path + " is not the one of this program (version " + QUINTAREL_VERSION + ")";
      return nullptr;
    }
    return calls;
  }
  why = std::string("the MPI module ") + kModuleName + " is missing (looked in " + candidates[0] + " and " + candidates[1] + ")";
  return nullptr;
}

#endif

}  // namespace

#ifdef QUINTAREL_WITH_MPI

bool mpiBuilt() { return true; }

MpiSession::MpiSession(int& argc, char**& argv) {
  if (!launchedByMpi()) return;
  const MpiCalls* calls = loadModule(failure_);
  if (calls == nullptr) return;
  calls->start(&argc, &argv, &world_.rank_, &world_.size_);
  world_.mpi_ = calls;
}

MpiSession::~MpiSession() {
  if (world_.mpi_) world_.mpi_->finish();
}

#else

bool mpiBuilt() { return false; }
MpiSession::MpiSession(int&, char**&) {}
MpiSession::~MpiSession() = default;

#endif

bool MpiSession::firstByLauncher() {
  for (const char* name : {"OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK"}) {
    if (const char* rank = std::getenv(name)) return std::strcmp(rank, "0") == 0;
  }
  return true;
}

// Without the module (not built with MPI, or not launched by a launcher) mpi_ stays null
// and every call is the one process's.

void Comm::barrier() const {
  if (mpi_) mpi_->barrier();
}

std::string Comm::broadcast(const std::string& text) const {
  if (!mpi_) return text;
  unsigned long long size = text.size();
  mpi_->broadcastSize(&size, 0);
  std::string result = rank_ == 0 ? text : std::string(size, '\0');
  // In pieces: MPI counts are int.
  for (unsigned long long done = 0; done < size;) {
    const int piece = static_cast<int>(std::min<unsigned long long>(size - done, 1ull << 30));
    mpi_->broadcastChars(result.data() + done, piece, 0);
    done += static_cast<unsigned long long>(piece);
  }
  return result;
}

std::vector<double> Comm::allGather(const std::vector<double>& mine) const {
  if (!mpi_) return mine;
  const int count = static_cast<int>(mine.size());
  std::vector<int> counts(static_cast<std::size_t>(size_)), offsets(static_cast<std::size_t>(size_));
  mpi_->gatherInt(count, counts.data());
  int total = 0;
  for (int r = 0; r < size_; ++r) {
    offsets[static_cast<std::size_t>(r)] = total;
    total += counts[static_cast<std::size_t>(r)];
  }
  std::vector<double> all(static_cast<std::size_t>(total));
  mpi_->gatherDoubles(mine.data(), count, all.data(), counts.data(), offsets.data());
  return all;
}

std::vector<std::string> Comm::allGatherText(const std::string& mine) const {
  if (!mpi_) return {mine};
  std::vector<unsigned long long> sizes(static_cast<std::size_t>(size_));
  mpi_->gatherSize(mine.size(), sizes.data());
  std::vector<std::string> all(static_cast<std::size_t>(size_));
  // Each rank's text from that rank, in pieces (MPI counts are int).
  for (int r = 0; r < size_; ++r) {
    std::string& text = all[static_cast<std::size_t>(r)];
    text = r == rank_ ? mine : std::string(sizes[static_cast<std::size_t>(r)], '\0');
    for (unsigned long long done = 0; done < text.size();) {
      const int piece = static_cast<int>(std::min<unsigned long long>(text.size() - done, 1ull << 30));
      mpi_->broadcastChars(text.data() + done, piece, r);
      done += static_cast<unsigned long long>(piece);
    }
  }
  return all;
}

int Comm::maxOf(int value) const { return mpi_ ? mpi_->maxOf(value) : value; }

}  // namespace qt::cli
