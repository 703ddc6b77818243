#pragma once
// The files that a product update touches besides the package: the release folders of the
// migration scripts and the saved JupyterLab workspaces.

#include <cstddef>
#include <string>
#include <vector>

namespace quillo::native {

// The names of the entries directly in the folder `path`, in no particular order. Raises OsError
// where it cannot be listed.
std::vector<std::string> entry_names(const std::string& path);

// Deletes every entry directly in the folder `path` whose name ends in ".jupyterlab-workspace"
// and does not begin with a dot, folders excepted (a link is removed itself, never its target).
// A folder that does not exist deletes nothing. Raises OsError on the first entry that cannot be
// deleted. Returns how many were deleted.
std::size_t remove_workspace_files(const std::string& path);

}  // namespace quillo::native
