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

bool strictly_below(const std::string& real_root, const std::string& real) {
  std::string prefix = real_root;
  if (prefix.back() != '/') prefix.push_back('/');
  return real.size() > prefix.size() && real.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::optional<std::string> resolve_inside(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty()) return std::nullopt;
  const auto real_root = real_path(root);
  const auto real = real_path(path);
  if (!real_root || !real) return std::nullopt;
  if (!strictly_below(*real_root, *real)) return std::nullopt;
  return real;
}

std::optional<std::string> resolve_parents_inside(const std::string& root,
                                                  const std::string& path) {
  if (root.empty() || path.empty()) return std::nullopt;
  const auto real_root = real_path(root);
  if (!real_root) return std::nullopt;

  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.rfind('/');
  const std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (last.empty()) return std::nullopt;  // the file-system root

  std::optional<std::string> named;
  if (last == "." || last == "..") {
    named = real_path(trimmed);
  } else {
    const std::string parent =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
    const auto real_parent = real_path(parent);
    if (!real_parent) return std::nullopt;
    named = *real_parent + (real_parent->back() == '/' ? "" : "/") + last;
  }
  if (!named || !strictly_below(*real_root, *named)) return std::nullopt;
  return named;
}

}  // namespace quillo::native
