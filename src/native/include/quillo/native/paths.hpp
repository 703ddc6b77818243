#pragma once

#include <optional>
#include <string>

namespace quillo::native {

// The real path of `path` (every link followed, as realpath(3) gives it) when it lies strictly
// below the real path of the folder `root`; nothing when it lies elsewhere, when it is the root
// itself, or when either of them cannot be resolved (for instance because it does not exist).
// Paths are file-system bytes.
std::optional<std::string> resolve_inside(const std::string& root, const std::string& path);

// `path` with its parent folders resolved (every link among them followed) and its last
// component kept as it is, never followed, when the result lies strictly below the real path of
// the folder `root`; nothing otherwise (outside the root, the root itself, a parent that cannot
// be resolved). Trailing slashes are dropped; a last component "." or ".." names no link and is
// resolved with the rest. The entry named need not exist. Paths are file-system bytes.
std::optional<std::string> resolve_parents_inside(const std::string& root, const std::string& path);

}  // namespace quillo::native
