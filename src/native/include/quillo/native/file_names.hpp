#pragma once
// File-name rules: downloads named after a notebook, pipeline files told apart by suffix.

#include <string_view>

namespace quillo::native {

// The base name of `path` without its extension: the text after the last "/", cut at its last
// point. Points at the start of the name do not begin an extension, so ".ipynb" and "..ipynb"
// are kept whole; a name without such a point is kept whole ("a.b.ipynb" gives "a.b", "dir/"
// gives ""). The rules of Python's os.path.basename and os.path.splitext on POSIX.
std::string_view path_stem(std::string_view path);

// The suffix of a POSIX path, as Python's pathlib gives it: the last component once empty and
// "." components are dropped ("a/b.yaml/." names "b.yaml"), from its last point to its end,
// provided that point is neither its first nor its last character; otherwise "". So
// "p.tar.yaml" gives ".yaml", "p.IPYNB" gives ".IPYNB", and "p", ".yaml", "p." and ".." give "".
// Works on UTF-8 (or any ASCII-compatible) bytes.
std::string_view path_suffix(std::string_view path);

}  // namespace quillo::native
