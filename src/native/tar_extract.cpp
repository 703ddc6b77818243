#include "quillo/native/tar_extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <unordered_map>
#include <utility>

#include "quillo/native/errors.hpp"
#include "quillo/native/files.hpp"
#include "quillo/native/import_target.hpp"
#include "quillo/native/locale.hpp"
#include "quillo/native/name_tree.hpp"
#include "quillo/native/paths.hpp"
#include "quillo/native/tree.hpp"

namespace quillo::native {
namespace {

constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// How much of a path a refusal quotes: its beginning, up to this many bytes.
constexpr std::size_t kQuotedBytes = 60;

using Parts = std::vector<std::string>;

std::string joined(const Parts& parts, std::size_t count) {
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

// Set once openat2 turned out to be missing (a kernel before 5.6) or refused (a seccomp filter).
std::atomic<bool> no_openat2{false};

// The folder parts[0..depth) below `root` (depth > 0), opened without following any link and
// without leaving `root`: in one call to openat2, or, without it, part by part from `root`, each
// folder closed once the next one is open. Invalid, with `error` set, where it cannot be opened.
UniqueFd open_beneath(int root, const Parts& parts, std::size_t depth, int& error) {
  if (!no_openat2.load(std::memory_order_relaxed)) {
    struct open_how how{};
    how.flags = kFolderFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string path = joined(parts, depth);
    const long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    error = errno;
    if (error == ENOSYS || error == EPERM || error == EINVAL) {
      no_openat2.store(true, std::memory_order_relaxed);
    } else if (error != EAGAIN) {  // EAGAIN: a rename elsewhere raced the lookup; walk instead
      return UniqueFd();
    }
  }
  UniqueFd at;
  for (std::size_t i = 0; i < depth; ++i) {
    const int next = ::openat(i == 0 ? root : at.get(), parts[i].c_str(), kFolderFlags);
    if (next < 0) {
      error = errno;
      return UniqueFd();
    }
    at.reset(next);
  }
  return at;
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

bool is_below(const Parts& inner, const Parts& outer) {
  return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// What the extraction does with a member.
enum class Writes { kNothing, kFile, kFolder, kHardLink };

// What the extraction does with the member `entry` whose normalised name is `parts`; for a hard
// link, `first` gets the normalised name it refers to. Skipped: names that leave the target or
// name it, "pipeline.json" at the top, symbolic links, devices, fifos and sockets, and hard links
// whose first name is unusable or lies above or below the link (writing the link would remove
// it, or making the link's folders would). A hard link is written only where its first name is a
// file that the same extraction wrote, which the scan does not know: it counts every hard link
// that passes here, so it never counts less than the extraction makes.
Writes what_is_written(archive_entry* entry, const std::optional<Parts>& parts, Parts& first) {
  if (!parts || parts->empty() || is_pipeline_json(parts)) return Writes::kNothing;
  if (const char* link = archive_entry_hardlink(entry)) {
    std::optional<Parts> target = member_path(link);
    if (!target || target->empty() || is_pipeline_json(target) || *target == *parts ||
        is_below(*target, *parts) || is_below(*parts, *target)) {
      return Writes::kNothing;
    }
    first = std::move(*target);
    return Writes::kHardLink;
  }
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      return Writes::kFile;
    case AE_IFDIR:
      return Writes::kFolder;
    default:
      return Writes::kNothing;
  }
}

// The beginning of the path `parts`, quoted: at most kQuotedBytes of it, cut where no UTF-8
// character is split, and "…" where it goes on.
std::string quoted_beginning(const Parts& parts) {
  std::string path;
  for (const std::string& part : parts) {
    if (!path.empty()) path.push_back('/');
    path.append(part, 0, std::min(part.size(), kQuotedBytes + 1));
    if (path.size() > kQuotedBytes) break;
  }
  if (path.size() <= kQuotedBytes) return "'" + path + "'";
  std::size_t cut = kQuotedBytes;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  return "'" + path.substr(0, cut) + "\u2026'";
}

// What the members of an archive take once unpacked, added up header by header, before each
// member's data is read: every member counts the size its header declares (libarchive gives a
// folder, a symbolic link, a hard link without data and a special file none), and at least one
// block of the file system, which even a folder or an empty file takes; and the members are
// counted against the files and folders that can still be made. A sparse member is refused
// outright rather than counted at its full, logical size. The folders that the extraction makes
// count as they are made, each against the folder limit and, where no member of its own counts
// for it, as one member more of one block.
class UnpackBudget {
 public:
  explicit UnpackBudget(const UnpackRoom& room) : room_(room) {}

  void admit(archive_entry* entry) {
    if (archive_entry_sparse_count(entry) > 0) {
      throw InvalidArchive("the archive holds a sparse member");
    }
    const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (declared < 0) throw InvalidArchive("a member of the archive declares a negative size");
    count(static_cast<std::uint64_t>(declared));
  }

  // A folder about to be made; `declared`: the member being read is its own, and counts for it.
  void admit_folder(bool declared) {
    if (folders_ >= room_.folder_limit) {
      throw ArchiveUnfit("The cache archive unpacks to more than the " +
                         std::to_string(room_.folder_limit) +
                         " folders that one import may make.");
    }
    ++folders_;
    if (!declared) count(0);
  }

  // Raises ArchiveUnfit where the path `parts` cannot be made below the target.
  void check_path(const Parts& parts) const {
    std::size_t bytes = parts.size() - 1;  // the slashes
    for (const std::string& part : parts) bytes += part.size();
    if (bytes > room_.path_max) {
      throw ArchiveUnfit("The cache archive holds a path of " + std::to_string(bytes) +
                         " bytes, longer than the " + std::to_string(room_.path_max) +
                         " bytes that the cache's file system takes below the cache folder: " +
                         quoted_beginning(parts));
    }
    for (const std::string& part : parts) {
      if (part.size() > room_.name_max) {
        throw ArchiveUnfit("The cache archive holds a name of " + std::to_string(part.size()) +
                           " bytes, longer than the " + std::to_string(room_.name_max) +
                           " bytes that the cache's file system takes: " +
                           quoted_beginning(parts));
      }
    }
    if (parts.size() > kMaxMemberDepth) {
      throw ArchiveUnfit("The cache archive holds a path of " + std::to_string(parts.size()) +
                         " levels, more than the " + std::to_string(kMaxMemberDepth) +
                         " that a cache may have: " + quoted_beginning(parts));
    }
  }

  std::uint64_t total() const noexcept { return total_; }

 private:
  // One member more, of `declared` bytes and at least a block.
  void count(std::uint64_t declared) {
    if (members_ >= room_.member_limit) {
      throw ArchiveTooManyMembers(members_ + 1, room_.member_limit);
    }
    ++members_;
    const auto size = std::max(declared, room_.member_block);
    const std::uint64_t room = room_.unpack_limit;
    if (size > room - total_) {  // total_ <= room holds until here
      throw ArchiveTooLarge(size > UINT64_MAX - total_ ? UINT64_MAX : total_ + size, room);
    }
    total_ += size;
  }

  UnpackRoom room_;
  std::uint64_t total_ = 0;
  std::uint64_t members_ = 0;
  std::uint64_t folders_ = 0;
};

// One member as both readings take it: counted against the room first, its normalised name,
// what the extraction writes of it and, for a hard link, the name it refers to; a path that is
// written is checked against the target's limits.
struct ReadMember {
  std::optional<Parts> parts;
  Writes what = Writes::kNothing;
  Parts first;
};

ReadMember read_member(archive_entry* entry, UnpackBudget& budget) {
  budget.admit(entry);
  ReadMember member;
  if (const char* raw = name_of(entry)) member.parts = member_path(raw);
  member.what = what_is_written(entry, member.parts, member.first);
  if (member.what != Writes::kNothing) budget.check_path(*member.parts);
  return member;
}

// The scan's account of the folders that the extraction will make: it goes through the members
// as the extraction does, without writing, so that each folder is counted once when it is first
// made, and again when it is made anew after a file or hard link took its place.
class FolderCount {
 public:
  void add(Writes what, const Parts& parts, UnpackBudget& budget) {
    const bool folder = what == Writes::kFolder;
    const std::size_t depth = folder ? parts.size() : parts.size() - 1;
    for (std::size_t i = path_.known(tree_, parts, depth); i < depth; ++i) {
      budget.admit_folder(folder && i + 1 == depth);
      path_.add(tree_.make_folder(path_.node(i), parts[i]), parts[i]);
    }
    if (!folder) tree_.remove(path_.node(depth), parts.back());
  }

 private:
  NameTree tree_;
  PathNodes path_;
};

// ---- extraction ------------------------------------------------------------------------------

class Extractor {
 public:
  Extractor(TarReader& reader, int root, const ExtractOptions& options)
      : reader_(reader),
        root_(root),
        written_(options.written),
        cancel_(options.cancel),
        budget_(options) {}

  ExtractStats run() {
    for (;;) {
      stop_if_cancelled();
      archive_entry* entry = reader_.next();
      if (entry == nullptr) break;
      const ReadMember member = read_member(entry, budget_);
      switch (member.what) {
        case Writes::kNothing:
          ++stats_.skipped;
          break;
        case Writes::kFile:
          regular_file(*member.parts, entry);
          break;
        case Writes::kFolder:
          folder_entry(*member.parts, entry);
          break;
        case Writes::kHardLink:
          hard_link(*member.parts, member.first);
          break;
      }
    }
    reader_.finish();
    leave(0);
    current_.reset();
    return stats_;
  }

 private:
  // A declared folder's permission bits and time, from its last declaration, kept small: an
  // archive may declare a million folders.
  struct Declared {
    std::int64_t seconds;
    std::int32_t nanoseconds;  // UTIME_OMIT where the member has no time
    std::uint16_t mode;
    // Something in it changed, or it was declared, since its attributes were last set.
    bool changed;
  };

  void stop_if_cancelled() const {
    if (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed)) {
      throw ExtractionCancelled();
    }
  }

  // An entry directly in the folder `node` was made, replaced or removed, which sets the folder's
  // time: a declared folder gets its attributes again once the members leave it.
  void changed_in(NameTree::Node node) {
    if (declared_.empty()) return;
    const auto found = declared_.find(node);
    if (found != declared_.end()) found->second.changed = true;
  }

  // The members leave the folders of the last path below its first `keep` levels: nothing is
  // written into those until a member's path enters them again, so each declared one that
  // changed since its attributes were last set gets them now, the deepest first. Where a member
  // then puts a file in the place of one of them, its node goes and what is kept for it is never
  // reached again: a folder made again at that name is a new node.
  void leave(std::size_t keep) {
    if (declared_.empty()) return;
    for (std::size_t level = path_.size(); level > keep; --level) {
      const auto found = declared_.find(path_.node(level));
      if (found != declared_.end() && found->second.changed) set_attributes(level, found->second);
    }
  }

  // Sets the attributes of the folder of the last path at `level`: through current_ where that is
  // the folder, else opened from the target on its own, without holding its parents open.
  void set_attributes(std::size_t level, Declared& declared) {
    const Parts& names = path_.names();
    UniqueFd opened;
    int fd = current_.get();
    if (!current_.valid() || current_node_ != path_.node(level)) {
      int error = 0;
      opened = open_beneath(root_, names, level, error);
      if (!opened.valid()) throw OsError(error, joined(names, level));
      fd = opened.get();
    }
    if (::fchmod(fd, declared.mode) != 0) throw OsError(errno, joined(names, level));
    if (declared.nanoseconds != UTIME_OMIT) {
      const struct timespec mtime = {static_cast<time_t>(declared.seconds), declared.nanoseconds};
      const struct timespec times[2] = {mtime, mtime};
      if (::futimens(fd, times) != 0) throw OsError(errno, joined(names, level));
    }
    declared.changed = false;
  }

  // The folder parts[0..depth), opened, made where missing level by level (each folder made
  // counted first; `declared`: the member is the folder parts[0..depth) itself, whose header
  // counts for it). Its descriptor (root_ for depth 0) stays open as current_ while the next
  // members go into the same folder; no other folder of the path stays open. The folders of the
  // last path that this one leaves are left first.
  int folder(const Parts& parts, std::size_t depth, bool declared, NameTree::Node& node) {
    leave(path_.shared(parts, depth));
    const std::size_t known = path_.known(tree_, parts, depth);
    node = path_.node(known);
    if (known == depth && node == current_node_) return depth == 0 ? root_ : current_.get();
    UniqueFd at;
    std::string shown = joined(parts, known);
    if (known > 0) {
      int error = 0;
      at = open_beneath(root_, parts, known, error);
      if (!at.valid()) throw OsError(error, shown);
    }
    for (std::size_t i = known; i < depth; ++i) {
      shown += (i == 0 ? "" : "/") + parts[i];
      const bool own = declared && i + 1 == depth;
      UniqueFd next = open_or_make_folder(i == 0 ? root_ : at.get(), parts[i], shown, [&] {
        budget_.admit_folder(own);
        changed_in(node);
      });
      node = tree_.make_folder(node, parts[i]);
      path_.add(node, parts[i]);
      at = std::move(next);
    }
    current_ = std::move(at);
    current_node_ = node;
    return depth == 0 ? root_ : current_.get();
  }

  void regular_file(const Parts& parts, archive_entry* entry) {
    const std::string key = joined(parts, parts.size());
    NameTree::Node parent_node;
    const int parent = folder(parts, parts.size() - 1, false, parent_node);
    UniqueFd fd = create_file(parent, parts.back(), key);
    tree_.make_file(parent_node, parts.back());  // a folder that held the name went with its tree
    changed_in(parent_node);
    reader_.read_data(entry, "a member of the archive",
                      [&](const void* block, std::size_t size, std::uint64_t offset) {
                        stop_if_cancelled();
                        write_all(fd.get(), block, size, static_cast<off_t>(offset), key);
                        stats_.bytes += size;
                        if (written_ != nullptr) {
                          written_->fetch_add(size, std::memory_order_relaxed);
                        }
                        return true;
                      });
    finish_file(fd, file_mode(archive_entry_perm(entry)), mtime_of(entry), key);
    ++stats_.files;
  }

  void folder_entry(const Parts& parts, archive_entry* entry) {
    NameTree::Node node;
    folder(parts, parts.size(), true, node);
    const struct timespec mtime = mtime_of(entry);
    // A later declaration of the same folder replaces an earlier one.
    declared_[node] = {static_cast<std::int64_t>(mtime.tv_sec),
                       static_cast<std::int32_t>(mtime.tv_nsec),
                       static_cast<std::uint16_t>(folder_mode(archive_entry_perm(entry))), true};
    ++stats_.folders;
  }

  // A second name of a file that this extraction wrote; anything else is skipped. The first
  // name is found among the files written so far, never through the file system.
  void hard_link(const Parts& parts, const Parts& first) {
    NameTree::Node first_parent = NameTree::kRoot;
    for (std::size_t i = 0; i + 1 < first.size() && first_parent != NameTree::kNone; ++i) {
      first_parent = tree_.folder(first_parent, first[i]);
    }
    if (first_parent == NameTree::kNone || !tree_.is_file(first_parent, first.back())) {
      ++stats_.skipped;
      return;
    }
    const std::string key = joined(parts, parts.size());
    NameTree::Node parent_node;
    const int parent = folder(parts, parts.size() - 1, false, parent_node);
    // The first name lies neither above nor below the link: making the link's folders left it.
    UniqueFd first_folder;
    if (first.size() > 1) {
      int error = 0;
      first_folder = open_beneath(root_, first, first.size() - 1, error);
      if (!first_folder.valid()) throw OsError(error, joined(first, first.size() - 1));
    }
    const int source = first.size() > 1 ? first_folder.get() : root_;
    for (int attempt = 0;; ++attempt) {
      if (::linkat(source, first.back().c_str(), parent, parts.back().c_str(), 0) == 0) break;
      if (errno != EEXIST || attempt > 2) throw OsError(errno, key);
      clear_name(parent, parts.back(), key);
    }
    tree_.make_file(parent_node, parts.back());
    changed_in(parent_node);
    ++stats_.hard_links;
  }

  TarReader& reader_;
  int root_;
  std::atomic<std::uint64_t>* written_;
  const std::atomic<bool>* cancel_;
  UnpackBudget budget_;
  NameTree tree_;  // the folders made or found, and the files written
  PathNodes path_;
  UniqueFd current_;  // the folder of the last member (none for the target itself)
  NameTree::Node current_node_ = NameTree::kRoot;
  std::unordered_map<NameTree::Node, Declared> declared_;  // by the folder's node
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
      if (fs.f_namemax != 0) space.name_max = static_cast<std::size_t>(fs.f_namemax);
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

std::size_t path_room_below(std::string_view folder) {
  const std::size_t taken = 1 + folder.size() + 1;  // the NUL, the folder, the slash
  return taken < kPathMax ? kPathMax - taken : 0;
}

ScanResult scan_cache_archive(const std::uint8_t* data, std::size_t size,
                              const ReadOptions& options) {
  ScopedUtf8Locale locale;
  ScanResult result;
  enum class Last { kNone, kUsable, kNotRegular, kTooLarge } last = Last::kNone;
  try {
    TarReader reader(data, size, options.backend);
    UnpackBudget budget(options);
    FolderCount folders;
    while (archive_entry* entry = reader.next()) {
      ++result.members;
      const ReadMember member = read_member(entry, budget);
      if (member.what != Writes::kNothing) folders.add(member.what, *member.parts, budget);
      result.unpacked_bytes = budget.total();
      if (!is_pipeline_json(member.parts)) continue;
      const bool regular =
          archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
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
      // Its declared size, at most the limit: taken at once, the text never moves as it grows.
      result.pipeline_json.reserve(static_cast<std::size_t>(archive_entry_size(entry)));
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

}  // namespace quillo::native
