#include "quillo/native/cache_walk.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "quillo/native/errors.hpp"
#include "quillo/native/files.hpp"
#include "quillo/native/listing.hpp"
#include "quillo/native/paths.hpp"
#include "quillo/native/text.hpp"

namespace quillo::native {
namespace {

// One folder on the walk path: its descriptor, through which its entries are examined and
// opened, its names in archive order and the next one to visit.
struct Frame {
  UniqueFd fd;
  std::vector<std::string> names;
  std::size_t next = 0;
  std::string member;
  std::string path;
};

// The names in the folder open at `dir_fd`, in archive order. Read through a listing of its own,
// so the folder stays open while its tree is walked without holding a listing's buffer.
std::vector<std::string> sorted_names(int dir_fd, const std::string& path) {
  std::vector<std::string> names;
  collect_names(dir_fd, path, names, [](std::string_view) { return true; });
  std::sort(names.begin(), names.end(),
            [](const std::string& x, const std::string& y) { return fs_name_less(x, y); });
  return names;
}

// Opens the folder `entry` without following a link, checks that it is the one that lstat
// reported, and reads its names.
Frame open_folder(const WalkEntry& entry) {
  UniqueFd fd(::openat(entry.parent_fd, entry.name.c_str(), kFolderFlags));
  if (!fd.valid()) throw OsError(errno == ELOOP ? ENOTDIR : errno, entry.path);
  struct stat actual;
  if (::fstat(fd.get(), &actual) != 0) throw OsError(errno, entry.path);
  if (actual.st_dev != entry.info.st_dev || actual.st_ino != entry.info.st_ino) {
    throw OsError(ESTALE, entry.path);  // replaced while it was walked
  }
  std::vector<std::string> names = sorted_names(fd.get(), entry.path);
  return Frame{std::move(fd), std::move(names), 0, entry.member, entry.path};
}

}  // namespace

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

  std::vector<Frame> stack;
  stack.push_back(open_folder(top));
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.names.size()) {
      stack.pop_back();
      continue;
    }
    WalkEntry entry;
    entry.name = std::move(frame.names[frame.next++]);
    entry.member = join_path(frame.member, entry.name);
    entry.path = join_path(frame.path, entry.name);
    entry.parent_fd = frame.fd.get();
    if (::fstatat(entry.parent_fd, entry.name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) != 0) {
      throw OsError(errno, entry.path);
    }
    visit(entry);
    // `frame` may dangle once the stack grows; nothing below uses it.
    if (S_ISDIR(entry.info.st_mode)) stack.push_back(open_folder(entry));
  }
}

}  // namespace quillo::native
