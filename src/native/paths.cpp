/*
 * Resolves and checks file-system paths held as text. real_path canonicalises a path through the C
 * library's realpath; strictly_below, join_path and split_path only handle strings. resolve_inside
 * resolves a whole path and keeps it only when it lies under the resolved root. resolve_parents
 * resolves only the parent and keeps the last name as given. Each resolver returns nullopt on
 * failure.
 */
#include "quillo/native/paths.hpp"

#include <cstdlib>
#include <memory>

namespace quillo::native {
namespace {

std::optional<std::string> real_path(const std::string& path) {
  // realpath with a null buffer allocates its result with malloc, so the pointer is owned here and
  // released with free on every return.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace

bool strictly_below(std::string_view folder, std::string_view path) {
  if (folder.empty()) return false;
  std::string prefix(folder);
  // The slash stops "/data" from matching "/database": the prefix becomes "/data/".
  if (prefix.back() != '/') prefix.push_back('/');
  // The size must be greater, so the folder itself ("/data/") is not below itself.
  return path.size() > prefix.size() && path.starts_with(prefix);
}

std::string join_path(std::string_view base, std::string_view part) {
  // An absolute part replaces the base: join_path("/a", "/b") gives "/b".
  if (!part.empty() && part.front() == '/') return std::string(part);
  std::string joined(base);
  if (!joined.empty() && joined.back() != '/') joined.push_back('/');
  joined.append(part);
  return joined;
}

SplitPath split_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  // "/x" gives {"/", "x"}; "/" gives {"/", ""}, which resolve_parents rejects.
  return {slash == 0 ? "/" : std::string(path.substr(0, slash)),
          std::string(path.substr(slash + 1))};
}

std::optional<std::string> resolve_inside(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty()) return std::nullopt;
  const auto real_root = real_path(root);
  const auto real = real_path(path);
  if (!real_root || !real) return std::nullopt;
  if (!strictly_below(*real_root, *real)) return std::nullopt;
  return real;
}

std::optional<std::string> resolve_parents(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const SplitPath split = split_path(path);
  if (split.name.empty()) return std::nullopt;  // the file-system root
  // Resolving only the parent would keep "." or ".." as a literal name, so the whole path is
  // resolved instead.
  if (split.name == "." || split.name == "..") return real_path(path);
  const auto real_parent = real_path(split.parent);
  if (!real_parent) return std::nullopt;
  // The last name is not resolved, so a link there keeps its own path, and the entry need not
  // exist.
  return join_path(*real_parent, split.name);
}

std::optional<std::string> resolve_parents_inside(const std::string& root,
                                                  const std::string& path) {
  if (root.empty() || path.empty()) return std::nullopt;
  const auto real_root = real_path(root);
  if (!real_root) return std::nullopt;
  const auto named = resolve_parents(path);
  if (!named || !strictly_below(*real_root, *named)) return std::nullopt;
  return named;
}

}  // namespace quillo::native
