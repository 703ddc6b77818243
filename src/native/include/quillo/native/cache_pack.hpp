#pragma once
// Packing of a cache archive: a pax tar archive compressed as one gzip member at level 9.

#include <optional>
#include <string>
#include <vector>

namespace quillo::native {

// One path to store, with its member name. `failure`, when not empty, makes the packing fail at
// this step with that text (a source that the caller could not read).
struct PackSource {
  std::string path;
  std::string member;
  std::string failure;
};

struct PackFailure {
  int error_number = 0;  // errno of a failed system call, 0 for other failures
  std::string path;      // the path it concerned, when there is one
  std::string message;
};

struct PackOptions {
  unsigned threads = 0;  // compressing threads; 0: one per available CPU
};

// The member name of a path stored without one: the path less its leading slashes.
std::string default_member_name(const std::string& path);

// Creates (or empties) `archive_path` and stores every source in order, a folder with its whole
// tree. Runs on the calling thread with a UTF-8 locale of its own for the time it works; the
// compressing threads are joined before it returns, on failure too. It is a walk of the cache
// (removal.hpp): a tree the server sets aside meanwhile is removed only after it.
//
// On a failure the packing stops at once: the archive keeps the members completed before it,
// without the end blocks and the padding, and its gzip stream is ended properly; when the file
// cannot be created, none is made.
std::optional<PackFailure> pack_cache_archive(const std::string& archive_path,
                                              const std::vector<PackSource>& sources,
                                              const PackOptions& options = {});

}  // namespace quillo::native
