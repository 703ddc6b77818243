/*
 * Finds the stem and the suffix of the last component of a slash-separated path, returning views
 * into the caller's string, so that string must outlive the results.
 */
#include "quillo/native/file_names.hpp"

namespace quillo::native {

std::string_view path_stem(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return name;
  // For ".profile", dot is 0 and first_other is 1, so the whole name comes back; for "a.tar.gz"
  // the stem is "a.tar".
  const std::size_t first_other = name.find_first_not_of('.');
  // Only points before the last one: it does not begin an extension.
  if (first_other >= dot) return name;
  return name.substr(0, dot);
}

std::string_view path_suffix(std::string_view path) {
  // The last component that is neither empty nor ".".
  std::string_view name;
  std::size_t end = path.size();
  // Trailing slashes and "." parts are skipped, so "src/lib.cpp/./" still finds "lib.cpp" and
  // gives ".cpp".
  while (end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view part = path.substr(begin, end - begin);
    if (!part.empty() && part != ".") {
      name = part;
      break;
    }
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  const std::size_t dot = name.rfind('.');
  // A leading dot (".bashrc"), a trailing one ("notes.") or a path made only of slashes and dots
  // yields no suffix.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

}  // namespace quillo::native
