#include "quillo/native/cache_walk.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "quillo/native/errors.hpp"
#include "quillo/native/files.hpp"
#include "quillo/native/listing.hpp"
#include "quillo/native/paths.hpp"
#include "quillo/native/text.hpp"

namespace quillo::native {
namespace {

// One folder on the walk path: its descriptor, its sorted names and the next one to visit.
struct Frame {
  int fd;
  std::vector<std::string> names;
  std::size_t next = 0;
  std::string member;
  std::string path;
};

struct FrameStack {
  std::vector<Frame> frames;
  ~FrameStack() {
    for (Frame& frame : frames) ::close(frame.fd);
  }
};

// Opens the folder (parent_fd, name) without following a link, and checks that it is the one
// that lstat reported.
int open_folder(int parent_fd, const std::string& name, const std::string& path,
                const struct stat& expected) {
  const int fd = ::openat(parent_fd, name.c_str(), kFolderFlags);
  if (fd < 0) throw OsError(errno == ELOOP ? ENOTDIR : errno, path);
  struct stat actual;
  if (::fstat(fd, &actual) != 0) {
    const int saved = errno;
    ::close(fd);
    throw OsError(saved, path);
  }
  if (actual.st_dev != expected.st_dev || actual.st_ino != expected.st_ino) {
    ::close(fd);
    throw OsError(ESTALE, path);  // replaced while it was walked
  }
  return fd;
}

}  // namespace

std::vector<std::string> sorted_names(int dir_fd, const std::string& path_for_errors) {
  // A listing of its own, so the caller's descriptor keeps its position and stays open.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw OsError(errno, path_for_errors);
  DirHandle dir = listing_of(fd, path_for_errors);
  std::vector<std::string> names;
  each_entry(dir.get(), path_for_errors,
             [&names](const dirent& entry) { names.emplace_back(entry.d_name); });
  std::sort(names.begin(), names.end(),
            [](const std::string& x, const std::string& y) { return fs_name_less(x, y); });
  return names;
}

void walk_tree(const std::string& path, const std::string& member,
               const std::function<void(const WalkEntry&)>& visit) {
  WalkEntry top;
  top.member = member;
  top.path = path;
  top.parent_fd = AT_FDCWD;
  top.name = path;
  if (::fstatat(AT_FDCWD, path.c_str(), &top.info, AT_SYMLINK_NOFOLLOW) != 0) {
    throw OsError(errno, path);
  }
  visit(top);
  if (!S_ISDIR(top.info.st_mode)) return;

  FrameStack stack;
  {
    const int fd = open_folder(AT_FDCWD, path, path, top.info);
    stack.frames.push_back(Frame{fd, {}, 0, member, path});
    stack.frames.back().names = sorted_names(fd, path);
  }
  while (!stack.frames.empty()) {
    Frame& frame = stack.frames.back();
    if (frame.next == frame.names.size()) {
      ::close(frame.fd);
      stack.frames.pop_back();
      continue;
    }
    WalkEntry entry;
    entry.name = std::move(frame.names[frame.next++]);
    entry.member = join_path(frame.member, entry.name);
    entry.path = join_path(frame.path, entry.name);
    entry.parent_fd = frame.fd;
    if (::fstatat(frame.fd, entry.name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) != 0) {
      throw OsError(errno, entry.path);
    }
    visit(entry);
    if (S_ISDIR(entry.info.st_mode)) {
      const int fd = open_folder(frame.fd, entry.name, entry.path, entry.info);
      // `frame` may dangle once the stack grows; nothing below uses it.
      stack.frames.push_back(Frame{fd, {}, 0, entry.member, entry.path});
      stack.frames.back().names = sorted_names(fd, entry.path);
    }
  }
}

}  // namespace quillo::native
