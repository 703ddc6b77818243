#include "quillo/native/tree.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quillo/native/files.hpp"
#include "quillo/native/paths.hpp"

namespace quillo::native {
namespace {

void note(RemoveResult& result, int error, const std::string& path) {
  if (result.first_error == 0) {
    result.first_error = error;
    result.error_path = path;
  }
}

// One open folder of the walk: its stream, and the name it has in its parent.
struct Frame {
  DIR* dir;
  std::string name;
  std::string path;  // for error reports only
};

// Removes the contents of the folder open at `fd` (taken over), then, unless `keep_top`, the
// entry `top_name` of `parent_fd`.
void remove_contents(int fd, int parent_fd, const std::string& top_name, const std::string& top_path,
                     bool keep_top, RemoveResult& result) {
  std::vector<Frame> stack;
  DIR* top = fdopendir(fd);
  if (top == nullptr) {
    note(result, errno, top_path);
    ::close(fd);
    return;
  }
  stack.push_back({top, top_name, top_path});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const int dir_fd = dirfd(frame.dir);
    errno = 0;
    dirent* entry = readdir(frame.dir);
    if (entry != nullptr) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = join_path(frame.path, name);
      // Try a folder first: O_NOFOLLOW refuses a link (ELOOP) and O_DIRECTORY anything else
      // (ENOTDIR), and both are then unlinked as plain entries.
      const int child = ::openat(dir_fd, name.c_str(), kFolderFlags);
      if (child >= 0) {
        DIR* sub = fdopendir(child);
        if (sub == nullptr) {
          note(result, errno, path);
          ::close(child);
          continue;
        }
        stack.push_back({sub, name, path});
        continue;
      }
      if (errno == ENOENT) continue;  // gone meanwhile
      if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) note(result, errno, path);
      continue;
    }
    if (errno != 0) note(result, errno, frame.path);
    // The folder is empty (or could not be read further): close it and remove it from its parent.
    const std::string name = frame.name;
    const std::string path = frame.path;
    closedir(frame.dir);
    stack.pop_back();
    if (stack.empty()) {
      if (!keep_top) {
        if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0) {
          result.removed = true;
        } else if (errno != ENOENT) {
          note(result, errno, path);
        }
      }
    } else if (::unlinkat(dirfd(stack.back().dir), name.c_str(), AT_REMOVEDIR) != 0 &&
               errno != ENOENT) {
      note(result, errno, path);
    }
  }
}

}  // namespace

RemoveResult remove_tree_at(int dir_fd, const std::string& name) {
  RemoveResult result;
  const int fd = ::openat(dir_fd, name.c_str(), kFolderFlags);
  if (fd >= 0) {
    remove_contents(fd, dir_fd, name, name, false, result);
    return result;
  }
  if (errno == ENOENT) return result;
  if (errno != ELOOP && errno != ENOTDIR) {
    note(result, errno, name);
    return result;
  }
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0) {
    result.removed = true;
  } else if (errno != ENOENT) {
    note(result, errno, name);
  }
  return result;
}

RemoveResult remove_tree(const std::string& path, TopLink top_link) {
  RemoveResult result;
  const auto [parent, name] = split_path(path);
  if (name.empty() || name == "." || name == "..") {
    note(result, EINVAL, path);
    return result;
  }
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) {
    if (errno != ENOENT) note(result, errno, parent);
    return result;
  }
  struct stat info;
  if (::fstatat(parent_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) note(result, errno, path);
  } else if (S_ISLNK(info.st_mode) && top_link == TopLink::kLeave) {
    // Named folder is a link: leave it and its target alone.
  } else {
    RemoveResult inner = remove_tree_at(parent_fd, name);
    result.removed = inner.removed;
    if (inner.first_error != 0) note(result, inner.first_error, join_path(parent, inner.error_path));
  }
  ::close(parent_fd);
  return result;
}

RemoveResult empty_folder(const std::string& path) {
  RemoveResult result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    note(result, errno, path);
    return result;
  }
  remove_contents(fd, -1, "", path, true, result);
  return result;
}

}  // namespace quillo::native
