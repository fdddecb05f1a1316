// Where the program comes from, for the records a run writes.
#pragma once

namespace qt::cli {

// `git describe --always --dirty` of the source tree at build time; "unknown" outside git.
extern const char* const kGitCommit;

}  // namespace qt::cli
