/*
 * Wraps POSIX file calls so that each failure becomes an OsError carrying errno and the path to
 * report. Every read ends in read_up_to, which grows a single buffer and enforces a byte limit;
 * read_all sizes that buffer from fstat, and read_regular first checks the file's type and size.
 * Writes loop until every byte is out. open_parent and open_or_make_folder create missing folders
 * before handing back a directory descriptor.
 */
#include "quillo/native/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "quillo/native/errors.hpp"
#include "quillo/native/paths.hpp"

namespace quillo::native {

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool is_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

namespace {

// Reads `fd` to its end into a buffer first sized `size` (grown by doubling); past `limit` bytes
// raises EFBIG, having read no more than limit + 1.
std::string read_up_to(int fd, const std::string& path, std::size_t size, std::size_t limit) {
  // cap is limit + 1 so that a file one byte over the limit is seen; with no limit (SIZE_MAX),
  // adding one would wrap to zero.
  const std::size_t cap = limit < std::numeric_limits<std::size_t>::max() ? limit + 1 : limit;
  std::string out(std::min(std::max<std::size_t>(size, 1), cap), '\0');
  std::size_t used = 0;
  for (;;) {
    // Example with limit 100 and size 101: a 100-byte file fills 100 of the 101 bytes, and the
    // next read returns 0. A file that has grown to 101 bytes fills the buffer, and this check
    // throws EFBIG.
    if (used == out.size()) {
      if (used > limit) throw OsError(EFBIG, path);
      out.resize(std::min(out.size() * 2, cap));
    }
    const ssize_t got = ::read(fd, out.data() + used, out.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno, path);
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  if (used > limit) throw OsError(EFBIG, path);
  out.resize(used);
  return out;
}

}  // namespace

std::string read_all(int fd, const std::string& path) {
  // Sized from the file with one byte to spare, so the read that finds the end of a regular file
  // needs no more room; grown for anything longer (a file that grows meanwhile, a pipe, a file of
  // /proc, which reports no size).
  struct stat st {};
  std::size_t size = 4096;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    size = static_cast<std::size_t>(st.st_size) + 1;
  }
  return read_up_to(fd, path, size, std::numeric_limits<std::size_t>::max());
}

std::string read_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), kReadFlags));
  if (!fd.valid()) throw OsError(errno, path);
  return read_all(fd.get(), path);
}

std::string read_regular(int fd, const std::string& path, std::size_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw OsError(errno, path);
  // Folders get EISDIR and other non-regular files, such as pipes, get EINVAL, so only files whose
  // st_size means something reach the size check.
  if (S_ISDIR(st.st_mode)) throw OsError(EISDIR, path);
  if (!S_ISREG(st.st_mode)) throw OsError(EINVAL, path);
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  if (size > limit) throw OsError(EFBIG, path);
  // Room for the file as it stands and one byte more, to see a file that has grown past `limit`.
  return read_up_to(fd, path, static_cast<std::size_t>(size) + 1, limit);
}

std::string read_regular_file(const std::string& path, std::size_t limit) {
  const UniqueFd fd(::open(path.c_str(), kReadFlags));
  if (!fd.valid()) throw OsError(errno, path);
  return read_regular(fd.get(), path, limit);
}

void write_all(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    // write may store fewer bytes than asked; the loop moves past what was written and retries on
    // EINTR.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno, path);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_file(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) throw OsError(errno, path);
  write_all(fd.get(), data.data(), data.size(), path);
  // close is checked because an error in writing can first be reported there.
  if (fd.close() != 0) throw OsError(errno, path);
}

void make_folders(const std::string& path) {
  if (path.empty()) return;
  std::size_t at = 0;
  while (at != std::string::npos) {
    // Searching from at + 1 skips a leading slash, so "/a/b" makes "/a" then "/a/b", and "a/b"
    // makes "a" then "a/b". EEXIST on any prefix is accepted.
    at = path.find('/', at + 1);
    const std::string prefix = path.substr(0, at);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) throw OsError(errno, prefix);
  }
}

OpenParent open_parent(const std::string& path) {
  SplitPath split = split_path(path);
  // None of these names can be a new entry inside the parent, so they are refused before any
  // folder is made.
  if (split.name.empty() || split.name == "." || split.name == "..") throw OsError(EINVAL, path);
  make_folders(split.parent);
  UniqueFd fd(::open(split.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) throw OsError(errno, split.parent);
  return {std::move(fd), std::move(split.parent), std::move(split.name)};
}

UniqueFd open_or_make_folder(int parent, const std::string& name, const std::string& shown,
                             const std::function<void()>& making) {
  bool announced = false;
  // At most four rounds of open, then remove and recreate. A folder made by another process
  // between mkdirat and the next openat is simply opened on the next round.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = ::openat(parent, name.c_str(), kFolderFlags);
    if (fd >= 0) return UniqueFd(fd);
    const int error = errno;
    // ENOENT means nothing is at the name; ELOOP and ENOTDIR mean something other than a folder is
    // there, and it is unlinked first. Any other error is reported under `shown`.
    if (error != ELOOP && error != ENOTDIR && error != ENOENT) throw OsError(error, shown);
    if (!announced) {
      // making runs at most once, before the first change on disk.
      if (making) making();
      announced = true;
    }
    if (error != ENOENT && ::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
      throw OsError(errno, shown);
    }
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) throw OsError(errno, shown);
  }
  throw OsError(ELOOP, shown);
}

}  // namespace quillo::native
