#include "quillo/native/tar_extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include "quillo/native/errors.hpp"
#include "quillo/native/files.hpp"
#include "quillo/native/import_target.hpp"
#include "quillo/native/locale.hpp"
#include "quillo/native/paths.hpp"
#include "quillo/native/tree.hpp"

namespace quillo::native {
namespace {

constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string key;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) key.push_back('/');
    key += parts[i];
  }
  return key;
}

struct timespec mtime_of(archive_entry* entry) {
  struct timespec t{};
  if (archive_entry_mtime_is_set(entry)) {
    t.tv_sec = archive_entry_mtime(entry);
    t.tv_nsec = archive_entry_mtime_nsec(entry);
    if (t.tv_nsec < 0 || t.tv_nsec > 999999999) t.tv_nsec = 0;
  } else {
    t.tv_nsec = UTIME_OMIT;
  }
  return t;
}

// Permission bits only: never setuid, setgid or sticky, never writable by group or others; the
// owner keeps what it needs to use the entry.
mode_t file_mode(mode_t mode) { return (mode & 0755) | 0600; }
mode_t folder_mode(mode_t mode) { return (mode & 0755) | 0700; }

// The folder `name` of `parent`, opened without following a link; made where missing, and made
// in the place of a link or any other non-folder entry.
UniqueFd open_or_make_folder(int parent, const std::string& name, const std::string& shown) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = ::openat(parent, name.c_str(), kFolderFlags);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == ELOOP || errno == ENOTDIR) {
      if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) throw OsError(errno, shown);
    } else if (errno != ENOENT) {
      throw OsError(errno, shown);
    }
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) throw OsError(errno, shown);
  }
  throw OsError(ELOOP, shown);
}

// Opens parts[0..depth) below `root` one after the other, never following a link, and keeps every
// folder opened in `chain`. Returns the last one's descriptor (`root` for depth 0), or -1 with
// errno set where a part cannot be opened (chain.size() parts were).
int open_folders(int root, const std::vector<std::string>& parts, std::size_t depth,
                 std::vector<UniqueFd>& chain) {
  int fd = root;
  for (std::size_t i = 0; i < depth; ++i) {
    const int next = ::openat(fd, parts[i].c_str(), kFolderFlags);
    if (next < 0) return -1;
    chain.emplace_back(next);
    fd = next;
  }
  return fd;
}

// Removes whatever entry `name` of `parent` is: a folder with its tree, anything else unlinked.
void clear_name(int parent, const std::string& name, const std::string& shown) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR && errno != EPERM) throw OsError(errno, shown);
  const RemoveResult removed = remove_tree_at(parent, name);
  if (removed.first_error != 0) throw OsError(removed.first_error, shown);
}

// Creates the file `name` in `parent` exclusively; an entry already there (a file, a folder, a
// link) is removed first, so nothing is ever written through it.
UniqueFd create_file(int parent, const std::string& name, const std::string& shown) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = ::openat(parent, name.c_str(), kNewFileFlags, 0600);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EEXIST) throw OsError(errno, shown);
    clear_name(parent, name, shown);
  }
  throw OsError(EEXIST, shown);
}

void write_all(int fd, const void* data, std::size_t size, off_t offset, const std::string& shown) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno, shown);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
}

void finish_file(UniqueFd& fd, mode_t mode, const struct timespec& mtime,
                 const std::string& shown) {
  if (::fchmod(fd.get(), mode) != 0) throw OsError(errno, shown);
  if (mtime.tv_nsec != UTIME_OMIT) {
    const struct timespec times[2] = {mtime, mtime};
    if (::futimens(fd.get(), times) != 0) throw OsError(errno, shown);
  }
  if (fd.close() != 0) throw OsError(errno, shown);
}

// mkdir -p: the parents are resolved as usual (a link among them is the user's own layout).
void make_folders(const std::string& path) {
  if (path.empty()) return;
  std::size_t at = 0;
  while (at != std::string::npos) {
    at = path.find('/', at + 1);
    const std::string prefix = path.substr(0, at);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) throw OsError(errno, prefix);
  }
}

// The folder that holds `path`, made with its parents where missing, and the last part of
// `path`, which must name an entry of it (not the root, "." or "..").
struct Parent {
  UniqueFd fd;
  std::string path;
  std::string leaf;
};

Parent open_parent(const std::string& path) {
  SplitPath split = split_path(path);
  if (split.name.empty() || split.name == "." || split.name == "..") throw OsError(EINVAL, path);
  make_folders(split.parent);
  UniqueFd fd(::open(split.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) throw OsError(errno, split.parent);
  return {std::move(fd), std::move(split.parent), std::move(split.name)};
}

// ---- the tar reader over our gzip reader -----------------------------------------------------

struct Source {
  Source(const std::uint8_t* data, std::size_t size, InflateBackend backend)
      : pipe(data, size, backend) {}
  InflatePipe pipe;
  std::exception_ptr error;
};

la_ssize_t read_block(struct archive* a, void* context, const void** buffer) {
  auto* source = static_cast<Source*>(context);
  try {
    const InflatePipe::Block block = source->pipe.next();
    *buffer = block.data;
    return static_cast<la_ssize_t>(block.size);
  } catch (...) {
    source->error = std::current_exception();
    archive_set_error(a, EIO, "the gzip data cannot be read");
    return ARCHIVE_FATAL;
  }
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

class TarReader {
 public:
  TarReader(const std::uint8_t* data, std::size_t size, InflateBackend backend)
      : source_(data, size, backend), archive_(archive_read_new()) {
    if (!archive_) throw std::bad_alloc();
    archive_read_support_format_tar(archive_.get());
    if (archive_read_open(archive_.get(), &source_, nullptr, read_block, nullptr) != ARCHIVE_OK) {
      fail();
    }
  }

  // The next member; nothing at the end of the archive. Anything but a clean header fails:
  // libarchive answers a header whose checksum is wrong with ARCHIVE_RETRY and would go on to
  // take the blocks after it (that member's data) for headers, and answers ARCHIVE_WARN where
  // it read a header only in part (records of a pax header ignored, say).
  archive_entry* next() {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(archive_.get(), &entry);
    if (rc == ARCHIVE_EOF) return nullptr;
    if (rc != ARCHIVE_OK) fail();
    return entry;
  }

  // The next block of the current member's data; false at its end. Anything but a clean block
  // fails (a short read of data cut off included).
  bool data_block(const void** block, std::size_t* size, la_int64_t* offset) {
    const int rc = archive_read_data_block(archive_.get(), block, size, offset);
    if (rc == ARCHIVE_EOF) return false;
    if (rc != ARCHIVE_OK) fail();
    return true;
  }

  // Hands the data of the member `entry` (named `what` in errors) to `take(block, size, offset)`
  // block after block, in order, and returns true once all of it was taken; stops, returning
  // false, where `take` does. Data out of order, or less of it than the header declares, fails.
  // Sparse members are refused before any data is read, so the data comes as one run.
  template <typename Take>
  bool read_data(archive_entry* entry, const std::string& what, Take&& take) {
    std::uint64_t end = 0;
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    while (data_block(&block, &size, &offset)) {
      if (size == 0) continue;
      if (offset < 0 || static_cast<std::uint64_t>(offset) != end) {
        throw InvalidArchive("the data of " + what + " is out of order");
      }
      if (!take(block, size, end)) return false;
      end += size;
    }
    if (end != static_cast<std::uint64_t>(archive_entry_size(entry))) {
      throw InvalidArchive(what + " holds less data than its header declares");
    }
    return true;
  }

  struct archive* get() { return archive_.get(); }

  // After the end of the tar data: the rest of the gzip data is read, so every member's trailer
  // is checked, and padding after the tar data is accepted, up to kArchiveTailLimit bytes.
  void finish() {
    bool ended;
    try {
      ended = source_.pipe.drain(kArchiveTailLimit);
    } catch (const GzipError& e) {
      throw InvalidArchive(e.what());
    }
    if (!ended) {
      throw InvalidArchive("more than " + std::to_string(kArchiveTailLimit) +
                           " bytes follow the end of the tar data");
    }
  }

  [[noreturn]] void fail() {
    if (source_.error) {
      try {
        std::rethrow_exception(source_.error);
      } catch (const GzipError& e) {
        throw InvalidArchive(e.what());
      }
    }
    const char* text = archive_error_string(archive_.get());
    throw InvalidArchive(std::string("the tar data cannot be read: ") +
                         (text != nullptr ? text : "unknown error"));
  }

 private:
  Source source_;  // outlives the archive, which reads from it until it is freed
  std::unique_ptr<struct archive, ArchiveFree> archive_;
};

const char* name_of(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return name != nullptr ? name : archive_entry_pathname_utf8(entry);
}

bool is_pipeline_json(const std::optional<std::vector<std::string>>& parts) {
  return parts && parts->size() == 1 && (*parts)[0] == kPipelineJson;
}

// What the members of an archive take once unpacked, added up header by header, before each
// member's data is read: every member counts the size its header declares (libarchive gives a
// folder, a symbolic link, a hard link without data and a special file none), and at least one
// block of the file system, which even a folder or an empty file takes; and the members are
// counted against the files and folders that can still be made. A sparse member is refused
// outright rather than counted at its full, logical size.
class UnpackBudget {
 public:
  explicit UnpackBudget(const UnpackRoom& room) : room_(room) {}

  void admit(archive_entry* entry) {
    if (archive_entry_sparse_count(entry) > 0) {
      throw InvalidArchive("the archive holds a sparse member");
    }
    const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (declared < 0) throw InvalidArchive("a member of the archive declares a negative size");
    if (members_ >= room_.member_limit) {
      throw ArchiveTooManyMembers(members_ + 1, room_.member_limit);
    }
    ++members_;
    const auto size = std::max(static_cast<std::uint64_t>(declared), room_.member_block);
    const std::uint64_t room = room_.unpack_limit;
    if (size > room - total_) {  // total_ <= room holds until here
      throw ArchiveTooLarge(size > UINT64_MAX - total_ ? UINT64_MAX : total_ + size, room);
    }
    total_ += size;
  }

  std::uint64_t total() const noexcept { return total_; }

 private:
  UnpackRoom room_;
  std::uint64_t total_ = 0;
  std::uint64_t members_ = 0;
};

// ---- extraction ------------------------------------------------------------------------------

class Extractor {
 public:
  Extractor(TarReader& reader, int root, const ExtractOptions& options)
      : reader_(reader), root_(root), written_(options.written), budget_(options) {}

  ExtractStats run() {
    while (archive_entry* entry = reader_.next()) {
      budget_.admit(entry);
      const char* raw = name_of(entry);
      std::optional<std::vector<std::string>> parts;
      if (raw != nullptr) parts = member_path(raw);
      if (!parts || parts->empty() || is_pipeline_json(parts)) {
        ++stats_.skipped;
        continue;
      }
      if (archive_entry_hardlink(entry) != nullptr) {
        hard_link(*parts, archive_entry_hardlink(entry));
        continue;
      }
      switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
          regular_file(*parts, entry);
          break;
        case AE_IFDIR:
          folder_entry(*parts, entry);
          break;
        default:  // symbolic links, devices, fifos, sockets
          ++stats_.skipped;
          break;
      }
    }
    reader_.finish();
    close_chain(0);
    apply_folder_attributes();
    return stats_;
  }

  ~Extractor() { close_chain(0); }

 private:
  struct FolderRecord {
    std::vector<std::string> parts;
    mode_t mode;
    struct timespec mtime;
  };

  // The open folder parts[0..depth), made where missing; the chain of open folders is kept
  // between members, which come depth first, so most members open nothing.
  int folder(const std::vector<std::string>& parts, std::size_t depth) {
    std::size_t common = 0;
    while (common < chain_.size() && common < depth && chain_names_[common] == parts[common]) {
      ++common;
    }
    close_chain(common);
    for (std::size_t i = common; i < depth; ++i) {
      const int parent = i == 0 ? root_ : chain_.back().get();
      chain_.push_back(open_or_make_folder(parent, parts[i], joined(parts, i + 1)));
      chain_names_.push_back(parts[i]);
    }
    return depth == 0 ? root_ : chain_[depth - 1].get();
  }

  void close_chain(std::size_t keep) {
    while (chain_.size() > keep) {
      chain_.pop_back();
      chain_names_.pop_back();
    }
  }

  // The name is about to hold something new: it no longer names a file of this extraction, and
  // nothing below it does either.
  void forget(const std::string& key) {
    regular_.erase(key);
    const std::string prefix = key + "/";
    for (auto it = regular_.lower_bound(prefix);
         it != regular_.end() && it->compare(0, prefix.size(), prefix) == 0;) {
      it = regular_.erase(it);
    }
  }

  void regular_file(const std::vector<std::string>& parts, archive_entry* entry) {
    const std::string key = joined(parts, parts.size());
    const int parent = folder(parts, parts.size() - 1);
    forget(key);
    UniqueFd fd = create_file(parent, parts.back(), key);
    reader_.read_data(entry, "a member of the archive",
                      [&](const void* block, std::size_t size, std::uint64_t offset) {
                        write_all(fd.get(), block, size, static_cast<off_t>(offset), key);
                        stats_.bytes += size;
                        if (written_ != nullptr) {
                          written_->fetch_add(size, std::memory_order_relaxed);
                        }
                        return true;
                      });
    finish_file(fd, file_mode(archive_entry_perm(entry)), mtime_of(entry), key);
    regular_.insert(key);
    ++stats_.files;
  }

  void folder_entry(const std::vector<std::string>& parts, archive_entry* entry) {
    const std::string key = joined(parts, parts.size());
    regular_.erase(key);
    folder(parts, parts.size());
    auto [it, fresh] = folder_index_.try_emplace(key, folders_.size());
    if (fresh) folders_.push_back({parts, 0, {}});
    folders_[it->second].mode = folder_mode(archive_entry_perm(entry));
    folders_[it->second].mtime = mtime_of(entry);
    ++stats_.folders;
  }

  // A second name of a file that this extraction wrote; anything else is skipped. The first
  // name is found through the names written so far, never through the file system.
  void hard_link(const std::vector<std::string>& parts, const char* target_name) {
    const auto target = member_path(target_name);
    const std::string key = joined(parts, parts.size());
    if (!target || target->empty() || is_pipeline_json(target)) {
      ++stats_.skipped;
      return;
    }
    const std::string target_key = joined(*target, target->size());
    const bool target_below = target_key.compare(0, key.size() + 1, key + "/") == 0;
    if (target_key == key || target_below || regular_.count(target_key) == 0) {
      ++stats_.skipped;
      return;
    }
    // The first name's folder, opened part by part without following links.
    std::vector<UniqueFd> source_chain;
    const int source_parent = open_folders(root_, *target, target->size() - 1, source_chain);
    if (source_parent < 0) throw OsError(errno, joined(*target, source_chain.size() + 1));
    const int parent = folder(parts, parts.size() - 1);
    forget(key);
    for (int attempt = 0;; ++attempt) {
      if (::linkat(source_parent, target->back().c_str(), parent, parts.back().c_str(), 0) == 0) {
        break;
      }
      if (errno != EEXIST || attempt > 2) throw OsError(errno, key);
      clear_name(parent, parts.back(), key);
    }
    regular_.insert(key);
    ++stats_.hard_links;
  }

  // Folders get their permission bits and times last, once nothing more is written into them.
  void apply_folder_attributes() {
    for (const FolderRecord& record : folders_) {
      std::vector<UniqueFd> chain;
      const int fd = open_folders(root_, record.parts, record.parts.size(), chain);
      if (fd < 0) continue;  // replaced by a later member
      const std::string key = joined(record.parts, record.parts.size());
      if (::fchmod(fd, record.mode) != 0) throw OsError(errno, key);
      if (record.mtime.tv_nsec != UTIME_OMIT) {
        const struct timespec times[2] = {record.mtime, record.mtime};
        if (::futimens(fd, times) != 0) throw OsError(errno, key);
      }
    }
  }

  TarReader& reader_;
  int root_;
  std::atomic<std::uint64_t>* written_;
  UnpackBudget budget_;
  std::vector<UniqueFd> chain_;
  std::vector<std::string> chain_names_;
  std::set<std::string> regular_;  // names of the regular files written, for hard links
  std::vector<FolderRecord> folders_;
  std::unordered_map<std::string, std::size_t> folder_index_;
  ExtractStats stats_;
};

}  // namespace

ArchiveTooLarge::ArchiveTooLarge(std::uint64_t needed, std::uint64_t room)
    : ArchiveOverRoom("the archive unpacks to at least " + std::to_string(needed) +
                          " bytes, more than the " + std::to_string(room) + " bytes of room",
                      needed, room) {}

ArchiveTooManyMembers::ArchiveTooManyMembers(std::uint64_t needed, std::uint64_t room)
    : ArchiveOverRoom("the archive holds at least " + std::to_string(needed) +
                          " members, more than the " + std::to_string(room) +
                          " files and folders that can still be made",
                      needed, room) {}

FileSystemSpace space_for(const std::string& path) {
  std::string at = path.empty() ? std::string(".") : path;
  for (;;) {
    struct statvfs fs;
    if (::statvfs(at.c_str(), &fs) == 0) {
      FileSystemSpace space;
      const auto blocks = static_cast<std::uint64_t>(fs.f_bavail);
      space.block_size = static_cast<std::uint64_t>(fs.f_frsize);
      space.free_bytes = space.block_size != 0 && blocks > UINT64_MAX / space.block_size
                             ? UINT64_MAX
                             : blocks * space.block_size;
      if (fs.f_files != 0) space.free_files = static_cast<std::uint64_t>(fs.f_favail);
      return space;
    }
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR) throw OsError(error, at);
    std::string parent = split_path(at).parent;
    if (parent == at) throw OsError(error, path);
    at = std::move(parent);
  }
}

std::optional<std::vector<std::string>> member_path(std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t slash = name.find('/', at);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view part = name.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.emplace_back(part);
  }
  return parts;
}

ScanResult scan_cache_archive(const std::uint8_t* data, std::size_t size,
                              const ReadOptions& options) {
  ScopedUtf8Locale locale;
  ScanResult result;
  enum class Last { kNone, kUsable, kNotRegular, kTooLarge } last = Last::kNone;
  try {
    TarReader reader(data, size, options.backend);
    UnpackBudget budget(options);
    while (archive_entry* entry = reader.next()) {
      ++result.members;
      budget.admit(entry);
      result.unpacked_bytes = budget.total();
      const bool regular =
          archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
      const char* raw = name_of(entry);
      if (raw == nullptr || !is_pipeline_json(member_path(raw))) continue;
      result.pipeline_json.clear();
      if (!regular) {
        last = Last::kNotRegular;
        continue;
      }
      if (archive_entry_size(entry) > static_cast<la_int64_t>(options.pipeline_json_limit)) {
        last = Last::kTooLarge;
        continue;
      }
      result.mtime = mtime_of(entry);
      const bool whole = reader.read_data(
          entry, "\"pipeline.json\"", [&](const void* block, std::size_t n, std::uint64_t) {
            if (result.pipeline_json.size() + n > options.pipeline_json_limit) return false;
            result.pipeline_json.append(static_cast<const char*>(block), n);
            return true;
          });
      last = whole ? Last::kUsable : Last::kTooLarge;
      if (!whole) {
        result.pipeline_json.clear();
        result.pipeline_json.shrink_to_fit();
      }
    }
    reader.finish();
  } catch (const GzipError& e) {
    throw InvalidArchive(e.what());
  }
  switch (last) {
    case Last::kNone:
      throw InvalidArchive("the archive has no member \"pipeline.json\"");
    case Last::kNotRegular:
      throw InvalidArchive("the archive's \"pipeline.json\" is not a regular file");
    case Last::kTooLarge:
      throw InvalidArchive("the archive's \"pipeline.json\" is larger than " +
                           std::to_string(options.pipeline_json_limit >> 20) + " MiB");
    case Last::kUsable:
      break;
  }
  return result;
}

ExtractStats extract_cache_archive(const std::uint8_t* data, std::size_t size, int dir_fd,
                                   const ExtractOptions& options) {
  ScopedUtf8Locale locale;
  try {
    TarReader reader(data, size, options.backend);
    Extractor extractor(reader, dir_fd, options);
    return extractor.run();
  } catch (const GzipError& e) {
    throw InvalidArchive(e.what());
  }
}

void place_file(const std::string& folder, const std::string& name, std::string_view content,
                const struct timespec& mtime) {
  const Parent parent = open_parent(folder);
  UniqueFd dir = open_or_make_folder(parent.fd.get(), parent.leaf, folder);
  const std::string shown = folder + "/" + name;
  UniqueFd fd = create_file(dir.get(), name, shown);
  write_all(fd.get(), content.data(), content.size(), 0, shown);
  finish_file(fd, 0644, mtime, shown);
}

ExtractStats import_cache_archive(const std::uint8_t* data, std::size_t size,
                                  const std::string& target, const ExtractOptions& options) {
  const Parent parent = open_parent(target);
  const int parent_fd = parent.fd.get();
  const std::string& leaf = parent.leaf;
  const StagingClaim claim = make_staging_folder(parent_fd, leaf, target);
  const std::string& staging = claim.name();
  try {
    ExtractStats stats;
    {
      UniqueFd staging_fd(::openat(parent_fd, staging.c_str(), kFolderFlags));
      if (staging_fd.get() < 0) throw OsError(errno, join_path(parent.path, staging));
      stats = extract_cache_archive(data, size, staging_fd.get(), options);
      // The new folder takes the old one's permission bits.
      struct stat old;
      const bool had = ::fstatat(parent_fd, leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISDIR(old.st_mode);
      if (::fchmod(staging_fd.get(), had ? (old.st_mode & 0777) : 0755) != 0) {
        throw OsError(errno, join_path(parent.path, staging));
      }
    }
    swap_in(parent_fd, staging, leaf, target);
    return stats;
  } catch (...) {
    remove_tree_at(parent_fd, staging);
    throw;
  }
}

}  // namespace quillo::native
