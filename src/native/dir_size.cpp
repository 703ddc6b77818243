#include "quillo/native/dir_size.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "quillo/native/errors.hpp"
#include "quillo/native/import_target.hpp"
#include "quillo/native/listing.hpp"
#include "quillo/native/paths.hpp"
#include "quillo/native/removal.hpp"

namespace quillo::native {
namespace {

// One folder on the current walk path: its open listing, its identity, which the loop check
// compares against, and when its listing began (for names that the server takes out of it).
struct Frame {
  DirHandle dir;
  std::string path;
  dev_t dev;
  ino_t ino;
  std::uint64_t mark;
};

bool gone(int error) { return error == ENOENT; }

DirHandle open_listing(int parent_fd, const std::string& name, const std::string& path) {
  int fd = openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw OsError(errno, path);
  return listing_of(fd, path);
}

}  // namespace

std::uint64_t dir_size(const std::string& path) {
  // Registered for the whole walk: a tree the server sets aside meanwhile waits for it.
  const TreeWalk walk;
  std::uint64_t total = 0;
  std::vector<Frame> stack;

  auto enter = [&stack](int parent_fd, const std::string& name, const std::string& full,
                        std::uint64_t mark) {
    DirHandle dir = open_listing(parent_fd, name, full);
    struct stat st{};
    if (fstat(dirfd(dir.get()), &st) != 0) throw OsError(errno, full);
    for (const Frame& frame : stack) {
      if (frame.dev == st.st_dev && frame.ino == st.st_ino) throw OsError(ELOOP, full);
    }
    stack.push_back(Frame{std::move(dir), full, st.st_dev, st.st_ino, mark});
  };

  // The folder itself is looked up once more where it was not found: the server swaps it for a
  // new one (a cache clear) or renames it into place (an import's turn) at any moment, and a
  // folder that is really missing is missing the second time too.
  try {
    enter(AT_FDCWD, path, path, name_mark());
  } catch (const OsError& e) {
    if (!gone(e.error_number())) throw;
    enter(AT_FDCWD, path, path, name_mark());
  }
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const dirent* entry = next_entry(frame.dir.get(), frame.path);
    if (entry == nullptr) {
      stack.pop_back();
      continue;
    }
    const char* name = entry->d_name;
    // A folder the server is filling, or a tree it set aside: not cache (yet, or any more).
    if (StagingClaim::held(frame.dev, frame.ino, name)) continue;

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
      // Taken out of the folder by the server since the listing began.
      if (gone(saved) && name_taken_since(frame.dev, frame.ino, frame.mark)) continue;
      throw OsError(saved, join_path(frame.path, name));
    }
    if (S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      // `frame` may dangle once `enter` grows the stack, so copy what it needs first.
      const dev_t dev = frame.dev;
      const ino_t ino = frame.ino;
      const std::uint64_t listed = frame.mark;
      std::string child = join_path(frame.path, name);
      try {
        enter(fd, name, child, name_mark());
      } catch (const OsError& e) {
        if (gone(e.error_number()) && name_taken_since(dev, ino, listed)) continue;
        throw;
      }
    }
  }
  return total;
}

}  // namespace quillo::native
