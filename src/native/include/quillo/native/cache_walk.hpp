#pragma once
// The walk of a cache folder in archive order, without following links.
//
// Order: the folder's own entry first, then its entries in ascending order of their names as
// Python decodes them from the file system (fs_name_less of text.hpp); a sub-folder is followed
// at once by its whole tree (depth first).
// Every entry is examined with lstat semantics relative to its parent's descriptor, and every
// folder is opened with O_NOFOLLOW relative to its parent, so a link anywhere below the top is
// reported as a link, never entered. The walk keeps no recursion on the C++ stack.

#include <sys/stat.h>

#include <functional>
#include <string>

namespace quillo::native {

struct WalkEntry {
  std::string member;  // archive member name: the top's member name, "/", the relative path
  std::string path;    // the path on disk, for error texts
  int parent_fd;       // the folder that holds the entry (AT_FDCWD for the top)
  std::string name;    // the entry's name in that folder (the whole path for the top)
  struct stat info;    // what lstat reports
};

// Visits `path` and, when it is a folder, its whole tree, under the member name `member` (a
// folder's member name does not end with "/" here; the caller adds it). `visit` may open the
// entry at (parent_fd, name). A folder that is replaced while it is walked, an entry that
// vanishes, and every failed call raise OsError.
void walk_tree(const std::string& path, const std::string& member,
               const std::function<void(const WalkEntry&)>& visit);

}  // namespace quillo::native
