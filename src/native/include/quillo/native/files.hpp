#pragma once
// Files: the descriptor holder every part of the native core uses, the tests of what a path
// names, and the one read of a whole file.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace quillo::native {

// Owns one file descriptor and closes it when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

  // Closes the descriptor held (its failure ignored) and holds `fd` instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // Closes the descriptor now and reports how the close went (0, or -1 with errno set): a write
  // error may first show there.
  int close() noexcept { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// mkdir -p: makes `path` and the folders above it where missing; the parents are resolved as
// usual (a link among them is the user's own layout). Raises OsError.
void make_folders(const std::string& path);

// The folder that holds `path`, opened after it was made with its parents where missing, and the
// last part of `path`, which must name an entry of it (not the root, "." or ".."). Raises
// OsError.
struct OpenParent {
  UniqueFd fd;
  std::string path;
  std::string leaf;
};
OpenParent open_parent(const std::string& path);

// The folder `name` of `parent`, opened without following a link; made where missing, and made
// in the place of a link or any other entry that is no folder (which is unlinked). `making()`,
// where given, is called once before a folder is first made (it may refuse by raising), never
// where one stood already. Raises OsError naming `shown`.
UniqueFd open_or_make_folder(int parent, const std::string& name, const std::string& shown,
                             const std::function<void()>& making = nullptr);

// Whether `path` names an entry that can be examined (stat(2) succeeds: a dangling link or a path
// without search permission counts as absent).
bool exists(const std::string& path);

// Whether `path` names a folder (a link counts by its target; a path that cannot be examined is
// not one).
bool is_folder(const std::string& path);

// How folders are opened where a link must never be followed: O_NOFOLLOW refuses a link (ELOOP)
// and O_DIRECTORY anything else that is not a folder (ENOTDIR).
inline constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// How files are opened for a whole read: without waiting. O_NONBLOCK only matters for a pipe or
// a device, where it keeps a pipe with no writer from blocking the server; a regular file reads
// the same. O_NOCTTY keeps a terminal named in a file's place from becoming the server's own.
inline constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Everything left to read from the descriptor `fd`, up to its end. Raises OsError naming `path`.
std::string read_all(int fd, const std::string& path);

// Writes all of `data` to the descriptor `fd`, however many writes that takes. Raises OsError
// naming `path`.
void write_all(int fd, const char* data, std::size_t size, const std::string& path);

// Makes (or empties) the file at `path` and writes `data` into it. Failures raise OsError.
void write_file(const std::string& path, std::string_view data);

// The whole content of the file at `path`. Opened without waiting, so a pipe with no writer
// reads as empty rather than blocking. Failures raise OsError.
std::string read_file(const std::string& path);

// The whole content of the file open at `fd` (named `path` in errors), which must be a regular
// file of at most `limit` bytes: a read of a file named by a user or found on disk, whose cost
// must not depend on what lies there. Anything else raises OsError without reading: EISDIR for a
// folder, EINVAL for any other kind (a pipe, a device such as /dev/zero, a socket), EFBIG for a
// larger file (also one that grows past `limit` while it is read: never more than limit + 1
// bytes are read).
std::string read_regular(int fd, const std::string& path, std::size_t limit);

// read_regular of the file at `path` (a link counts as what it points to), opened with
// kReadFlags, so that a pipe in its place cannot block. Failures raise OsError.
std::string read_regular_file(const std::string& path, std::size_t limit);

}  // namespace quillo::native
