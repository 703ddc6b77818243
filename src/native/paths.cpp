#include "quillo/native/paths.hpp"

#include <cstdlib>
#include <memory>

namespace quillo::native {
namespace {

std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace

std::optional<std::string> resolve_inside(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty()) return std::nullopt;
  const auto real_root = real_path(root);
  const auto real = real_path(path);
  if (!real_root || !real) return std::nullopt;
  std::string prefix = *real_root;
  if (prefix.back() != '/') prefix.push_back('/');
  if (real->size() <= prefix.size() || real->compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  return real;
}

}  // namespace quillo::native
