#pragma once
// File-name rules of downloads named after a notebook.

#include <string_view>

namespace quillo::native {

// The base name of `path` without its extension: the text after the last "/", cut at its last
// point. Points at the start of the name do not begin an extension, so ".ipynb" and "..ipynb"
// are kept whole; a name without such a point is kept whole ("a.b.ipynb" gives "a.b", "dir/"
// gives ""). The rules of Python's os.path.basename and os.path.splitext on POSIX.
std::string_view path_stem(std::string_view path);

}  // namespace quillo::native
