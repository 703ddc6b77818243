#include "quillo/native/file_names.hpp"

namespace quillo::native {

std::string_view path_stem(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return name;
  const std::size_t first_other = name.find_first_not_of('.');
  // Only points before the last one: it does not begin an extension.
  if (first_other >= dot) return name;
  return name.substr(0, dot);
}

}  // namespace quillo::native
