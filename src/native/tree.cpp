#include "quillo/native/tree.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quillo/native/errors.hpp"
#include "quillo/native/files.hpp"
#include "quillo/native/listing.hpp"
#include "quillo/native/paths.hpp"

namespace quillo::native {
namespace {

void note(RemoveResult& result, int error, const std::string& path) {
  if (result.first_error == 0) {
    result.first_error = error;
    result.error_path = path;
  }
}

// One open folder of the walk: its listing, and the name it has in its parent.
struct Frame {
  DirHandle dir;
  std::string name;
  std::string path;  // for error reports only
};

// The listing of the folder open at `fd` (taken over); none, the failure noted, where it cannot
// be made.
DirHandle listing_or_note(int fd, const std::string& path, RemoveResult& result) {
  try {
    return listing_of(fd, path);
  } catch (const OsError& e) {
    note(result, e.error_number(), path);
    return nullptr;
  }
}

// The next entry of the frame's folder; none at its end or where it cannot be read further (the
// failure noted).
const dirent* next_or_note(Frame& frame, RemoveResult& result) {
  try {
    return next_entry(frame.dir.get(), frame.path);
  } catch (const OsError& e) {
    note(result, e.error_number(), frame.path);
    return nullptr;
  }
}

// Removes the contents of the folder open at `fd` (taken over), then, unless `keep_top`, the
// entry `top_name` of `parent_fd`.
void remove_contents(int fd, int parent_fd, const std::string& top_name,
                     const std::string& top_path, bool keep_top, RemoveResult& result) {
  DirHandle top = listing_or_note(fd, top_path, result);
  if (!top) return;
  std::vector<Frame> stack;
  stack.push_back({std::move(top), top_name, top_path});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (const dirent* entry = next_or_note(frame, result)) {
      const int dir_fd = dirfd(frame.dir.get());
      const std::string name = entry->d_name;
      const std::string path = join_path(frame.path, name);
      // Try a folder first: a link (ELOOP) or anything else that is not a folder (ENOTDIR) is
      // then unlinked as a plain entry.
      const int child = ::openat(dir_fd, name.c_str(), kFolderFlags);
      if (child >= 0) {
        if (DirHandle sub = listing_or_note(child, path, result)) {
          stack.push_back({std::move(sub), name, path});
        }
        continue;
      }
      if (errno == ENOENT) continue;  // gone meanwhile
      if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) note(result, errno, path);
      continue;
    }
    // The folder is empty (or could not be read further): close it and remove it from its parent.
    const std::string name = std::move(frame.name);
    const std::string path = std::move(frame.path);
    stack.pop_back();
    if (stack.empty()) {
      if (!keep_top) {
        if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0) {
          result.removed = true;
        } else if (errno != ENOENT) {
          note(result, errno, path);
        }
      }
    } else if (::unlinkat(dirfd(stack.back().dir.get()), name.c_str(), AT_REMOVEDIR) != 0 &&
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
  const UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.valid()) {
    if (errno != ENOENT) note(result, errno, parent);
    return result;
  }
  struct stat info;
  if (::fstatat(parent_fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) note(result, errno, path);
  } else if (S_ISLNK(info.st_mode) && top_link == TopLink::kLeave) {
    // Named folder is a link: leave it and its target alone.
  } else {
    RemoveResult inner = remove_tree_at(parent_fd.get(), name);
    result.removed = inner.removed;
    if (inner.first_error != 0)
      note(result, inner.first_error, join_path(parent, inner.error_path));
  }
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

RemoveResult empty_folder_at(int fd) {
  RemoveResult result;
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    note(result, errno, ".");
    return result;
  }
  remove_contents(own, -1, "", ".", true, result);
  return result;
}

}  // namespace quillo::native
