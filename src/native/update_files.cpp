/*
 * Lists the entry names of a folder, and deletes from a folder every entry that is not a folder,
 * whose name ends in the workspace suffix and does not start with a dot, returning how many were
 * deleted. Removal reads all matching names through each_entry first, then stats and unlinks each
 * one relative to the open listing's descriptor.
 */
#include "quillo/native/update_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "quillo/native/errors.hpp"
#include "quillo/native/files.hpp"
#include "quillo/native/listing.hpp"

namespace quillo::native {
namespace {

constexpr std::string_view kWorkspaceSuffix = ".jupyterlab-workspace";

}  // namespace

std::vector<std::string> entry_names(const std::string& path) {
  DirHandle dir = open_listing(path);
  std::vector<std::string> names;
  each_entry(dir.get(), path, [&names](const dirent& entry) { names.emplace_back(entry.d_name); });
  return names;
}

std::size_t remove_workspace_files(const std::string& path) {
  // A path that is not a folder yields 0 without being opened.
  if (!is_folder(path)) return 0;
  DirHandle dir = open_listing(path);
  const int fd = dirfd(dir.get());
  // Names first, deletions after: removing entries while the listing is read may skip some.
  std::vector<std::string> matched;
  each_entry(dir.get(), path, [&matched](const dirent& entry) {
    const std::string_view name = entry.d_name;
    // The leading-dot test leaves hidden names alone, so a bare ".jupyterlab-workspace" is never
    // matched.
    if (name.front() != '.' && name.ends_with(kWorkspaceSuffix)) matched.emplace_back(name);
  });
  std::size_t removed = 0;
  for (const std::string& name : matched) {
    struct stat info{};
    // Not following links lets a matching symbolic link be unlinked itself, even when it points at
    // a folder.
    if (fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      throw OsError(errno, path + "/" + name);
    }
    if (S_ISDIR(info.st_mode)) continue;
    if (unlinkat(fd, name.c_str(), 0) != 0) {
      // An entry removed by someone else between the stat and the unlink is skipped and not
      // counted.
      if (errno == ENOENT) continue;
      throw OsError(errno, path + "/" + name);
    }
    ++removed;
  }
  return removed;
}

}  // namespace quillo::native
