#pragma once
// Removal of folder trees that never follows a symbolic link.
//
// Every folder is opened with O_NOFOLLOW relative to its parent's descriptor and its entries are
// removed at that descriptor, so a link met anywhere in the tree (planted beforehand or swapped
// in while the removal runs) is unlinked, never entered: nothing outside the named tree is ever
// touched. The walk keeps no recursion on the C++ stack, so depth only costs descriptors.

#include <string>

namespace quillo::native {

// What to do when the path itself names a symbolic link.
enum class TopLink {
  kLeave,   // remove nothing
  kUnlink,  // remove the link itself (never its target)
};

struct RemoveResult {
  bool removed = false;  // the path's own entry is gone
  int first_error = 0;   // errno of the first failure (0: none)
  std::string error_path;
};

// Removes `path` (file-system bytes) and, when it is a folder, everything below it. The parents
// of `path` are resolved as usual; its last component is never followed. A path that does not
// exist removes nothing and is not an error. Failures do not stop the removal of the rest; the
// first one is reported in the result.
RemoveResult remove_tree(const std::string& path, TopLink top_link = TopLink::kLeave);

// Removes every entry inside the folder `path` (itself followed if a link, like opening it would)
// but keeps the folder. Links inside it are unlinked, never followed.
RemoveResult empty_folder(const std::string& path);

// Removes every entry inside the folder open at `fd` (which stays open; the caller's) but keeps
// the folder. Links inside it are unlinked, never followed.
RemoveResult empty_folder_at(int fd);

// Removes the entry `name` of the open folder `dir_fd`, with its whole tree when it is a folder.
RemoveResult remove_tree_at(int dir_fd, const std::string& name);

}  // namespace quillo::native
