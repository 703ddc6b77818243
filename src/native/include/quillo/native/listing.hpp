#pragma once
// Reading the entries of one folder: the open listing, closed when it goes, and the read of its
// entries that every listing of the native core shares ("." and ".." left out, a failed read an
// error, never an early end).

#include <dirent.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::native {

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The listing of the folder `path`. Raises OsError where it cannot be opened.
DirHandle open_listing(const std::string& path);

// The listing of the folder open at `fd`, which it takes over (closed on failure too). Raises
// OsError naming `path` where it cannot be made.
DirHandle listing_of(int fd, const std::string& path);

// The next entry of `dir` but "." and "..", or nullptr at the end. Raises OsError naming `folder`
// where the read fails.
const dirent* next_entry(DIR* dir, const std::string& folder);

// Calls `visit(entry)` for each entry of `dir` but "." and "..", in listing order. Raises OsError
// naming `folder` where a read fails.
template <typename Visit>
void each_entry(DIR* dir, const std::string& folder, Visit&& visit) {
  while (const dirent* entry = next_entry(dir, folder)) visit(*entry);
}

// A listing of the folder open at `fd`, read through a descriptor of its own, so `fd` stays the
// caller's and open. Raises OsError naming `path` where it cannot be made.
DirHandle listing_at(int fd, const std::string& path);

// Appends the names in the folder open at `fd` (which stays the caller's) that `keep` accepts, in
// listing order. Raises OsError naming `path` where the listing cannot be made or read; what was
// read before stays appended.
template <typename Keep>
void collect_names(int fd, const std::string& path, std::vector<std::string>& names,
                   Keep&& keep) {
  const DirHandle dir = listing_at(fd, path);
  each_entry(dir.get(), path, [&](const dirent& entry) {
    if (keep(std::string_view(entry.d_name))) names.emplace_back(entry.d_name);
  });
}

}  // namespace quillo::native
