#pragma once

#include <optional>
#include <string>

namespace quillo::native {

// The real path of `path` (every link followed, as realpath(3) gives it) when it lies strictly
// below the real path of the folder `root`; nothing when it lies elsewhere, when it is the root
// itself, or when either of them cannot be resolved (for instance because it does not exist).
// Paths are file-system bytes.
std::optional<std::string> resolve_inside(const std::string& root, const std::string& path);

}  // namespace quillo::native
