#pragma once
// Path texts and their resolution. Paths are file-system bytes.

#include <optional>
#include <string>
#include <string_view>

namespace quillo::native {

// `base` and `part` joined as Python's os.path.join joins two paths: an absolute `part`
// replaces `base`, and no separator is doubled at the joint.
std::string join_path(std::string_view base, std::string_view part);

// A path cut at its last "/" once trailing slashes are dropped: the parent is "." for a bare
// name and "/" for an entry of the root; the name is empty for the root itself and for "".
struct SplitPath {
  std::string parent;
  std::string name;
};
SplitPath split_path(std::string_view path);

// Whether the path text `path` names an entry strictly below the folder `folder` (both resolved
// paths): it begins with the folder and a "/", and goes on after it.
bool strictly_below(std::string_view folder, std::string_view path);

// The real path of `path` (every link followed, as realpath(3) gives it) when it lies strictly
// below the real path of the folder `root`; nothing when it lies elsewhere, when it is the root
// itself, or when either of them cannot be resolved (for instance because it does not exist).
std::optional<std::string> resolve_inside(const std::string& root, const std::string& path);

// `path` with its parent folders resolved (every link among them followed) and its last
// component kept as it is, never followed. Trailing slashes are dropped; a last component "." or
// ".." names no link and is resolved with the rest. The entry named need not exist. Nothing for
// the root itself or where the parent cannot be resolved.
std::optional<std::string> resolve_parents(const std::string& path);

// resolve_parents(path) when the result lies strictly below the real path of the folder `root`;
// nothing otherwise (outside the root, the root itself, a parent that cannot be resolved).
std::optional<std::string> resolve_parents_inside(const std::string& root, const std::string& path);

}  // namespace quillo::native
