#include "quillo/native/update_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "quillo/native/errors.hpp"

namespace quillo::native {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

DirHandle open_listing(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) throw OsError(errno, path);
  return DirHandle(dir);
}

constexpr std::string_view kWorkspaceSuffix = ".jupyterlab-workspace";

}  // namespace

bool is_folder(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool exists(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

std::vector<std::string> entry_names(const std::string& path) {
  DirHandle dir = open_listing(path);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) throw OsError(errno, path);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

std::size_t remove_workspace_files(const std::string& path) {
  if (!is_folder(path)) return 0;
  DirHandle dir = open_listing(path);
  const int fd = dirfd(dir.get());
  // Names first, deletions after: removing entries while the listing is read may skip some.
  std::vector<std::string> matched;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) throw OsError(errno, path);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name.empty() || name.front() == '.' || !name.ends_with(kWorkspaceSuffix)) continue;
    matched.emplace_back(name);
  }
  std::size_t removed = 0;
  for (const std::string& name : matched) {
    struct stat info{};
    if (fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      throw OsError(errno, path + "/" + name);
    }
    if (S_ISDIR(info.st_mode)) continue;
    if (unlinkat(fd, name.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;
      throw OsError(errno, path + "/" + name);
    }
    ++removed;
  }
  return removed;
}

}  // namespace quillo::native
