#pragma once

#include <cstdint>
#include <string>

namespace quillo::native {

// Total size in bytes of every regular file below `path`, at any depth. Symbolic links count as
// their target (a file's size, or the folder walked); a link to nothing counts 0. A folder that
// cannot be listed, an entry that cannot be measured, or a link that leads back into a folder
// being walked raises OsError; no partial total is returned. The walk is iterative, so the
// depth of the tree does not bound it by the stack.
//
// The cache server's own work never makes the walk fail (removal.hpp): it leaves out the names
// the server holds (an import's staging folder, a tree set aside for removal), a tree set aside
// while the walk is inside it is removed only after the walk, and a listed name that the server
// took out of its folder meanwhile (a rename to set it aside, a removal) is passed over. A name
// that vanishes for any other reason still raises.
std::uint64_t dir_size(const std::string& path);

}  // namespace quillo::native
