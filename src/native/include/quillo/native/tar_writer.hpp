#pragma once
// A pax tar writer on libarchive, fed by our own walk and our own stat.
//
// Entries are built from lstat of each path, never from libarchive's disk reader (which would add
// extended-attribute and ACL records). Links are stored as links and never followed; a regular
// file met again under another name (same device and inode) becomes a hard-link member naming
// its first member; named pipes and devices are stored without data; sockets are left out. Each
// member carries the permission bits, the modification time, the owner's and group's numbers and
// names. Names and values that do not fit the classic header go into pax extended headers in
// UTF-8, so the thread that writes must have a UTF-8 locale (ScopedUtf8Locale).
//
// A complete archive ends with two zero blocks and is padded to a multiple of 10240 bytes; an
// abandoned one (destroyed without close()) has neither, but every member completed before it
// was abandoned is whole, padded to its 512-byte block.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quillo/native/gzip_writer.hpp"

struct archive;
struct archive_entry;

namespace quillo::native {

// A failure of the packing that is not a failed system call, such as a file that shrank while it
// was read.
class PackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TarWriter {
 public:
  explicit TarWriter(ByteSink sink);
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Adds `path` (not followed when it is a link) under the member name `member`, and when it is a
  // folder its whole tree in archive order.
  void add_tree(const std::string& path, const std::string& member);

  // Adds one member described by `info` (what lstat reported). A regular file's data is read
  // from `fd` (open on the file): exactly info.st_size bytes; a file that ends before that fails
  // the packing. `link_target` is a symbolic link's target. Returns false when the entry is of a
  // kind that is left out (a socket).
  bool add_entry(const std::string& member, const struct stat& info, int fd,
                 const std::string& link_target, const std::string& path_for_errors);

  // Writes the end of the archive and the padding.
  void close();

  std::uint64_t bytes_written() const noexcept { return written_; }

 private:
  static ssize_t write_callback(struct archive*, void* self, const void* buffer, std::size_t size);
  void check(int rc, const std::string& what);
  void set_owner(struct archive_entry* entry, const struct stat& info);
  void copy_data(int fd, std::int64_t size, const std::string& path);

  ByteSink sink_;
  struct archive* archive_ = nullptr;
  std::uint64_t written_ = 0;
  bool closed_ = false;
  bool utf8_locale_ = false;
  std::exception_ptr sink_failure_;  // what the sink threw inside libarchive's call
  std::map<std::pair<dev_t, ino_t>, std::string> first_names_;
  std::map<uid_t, std::string> user_names_;
  std::map<gid_t, std::string> group_names_;
  std::vector<char> buffer_;
};

}  // namespace quillo::native
