#include "quillo/native/dir_size.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "quillo/native/errors.hpp"
#include "quillo/native/listing.hpp"
#include "quillo/native/paths.hpp"

namespace quillo::native {
namespace {

// One folder on the current walk path: its open listing and its identity, which the loop check
// compares against.
struct Frame {
  DirHandle dir;
  std::string path;
  dev_t dev;
  ino_t ino;
};

DirHandle open_listing(int parent_fd, const std::string& name, const std::string& path) {
  int fd = openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw OsError(errno, path);
  return listing_of(fd, path);
}

}  // namespace

std::uint64_t dir_size(const std::string& path) {
  std::uint64_t total = 0;
  std::vector<Frame> stack;

  auto enter = [&stack](int parent_fd, const std::string& name, const std::string& full) {
    DirHandle dir = open_listing(parent_fd, name, full);
    struct stat st{};
    if (fstat(dirfd(dir.get()), &st) != 0) throw OsError(errno, full);
    for (const Frame& frame : stack) {
      if (frame.dev == st.st_dev && frame.ino == st.st_ino) throw OsError(ELOOP, full);
    }
    stack.push_back(Frame{std::move(dir), full, st.st_dev, st.st_ino});
  };

  enter(AT_FDCWD, path, path);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const dirent* entry = next_entry(frame.dir.get(), frame.path);
    if (entry == nullptr) {
      stack.pop_back();
      continue;
    }
    const char* name = entry->d_name;

    const int fd = dirfd(frame.dir.get());
    struct stat st{};
    if (fstatat(fd, name, &st, 0) != 0) {
      const int saved = errno;
      struct stat link{};
      // A link whose target is missing (or that only leads to itself) points to nothing.
      if ((saved == ENOENT || saved == ELOOP) &&
          fstatat(fd, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
        continue;
      }
      throw OsError(saved, join_path(frame.path, name));
    }
    if (S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      // `frame` may dangle once `enter` grows the stack, so copy what it needs first.
      std::string child = join_path(frame.path, name);
      enter(fd, name, child);
    }
  }
  return total;
}

}  // namespace quillo::native
