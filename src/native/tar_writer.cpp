#include "quillo/native/tar_writer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <langinfo.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "quillo/native/cache_walk.hpp"
#include "quillo/native/errors.hpp"
#include "quillo/native/files.hpp"

namespace quillo::native {
namespace {

constexpr std::size_t kRecord = 10240;
constexpr std::size_t kReadBuffer = 1 << 20;

struct EntryDeleter {
  void operator()(archive_entry* entry) const noexcept { archive_entry_free(entry); }
};

// The name of a user or group id, as the password or group database gives it ("" when it holds
// none).
template <typename Record, typename Lookup>
std::string lookup_name(Lookup lookup, unsigned id, char* Record::* field) {
  std::vector<char> buffer(16384);
  for (;;) {
    Record record;
    Record* found = nullptr;
    const int rc = lookup(id, &record, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->*field == nullptr) return std::string();
    return std::string(found->*field);
  }
}

bool has_non_ascii(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

}  // namespace

TarWriter::TarWriter(ByteSink sink) : sink_(std::move(sink)), buffer_(kReadBuffer) {
  utf8_locale_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  archive_ = archive_write_new();
  if (archive_ == nullptr) throw std::bad_alloc();
  // No blocking inside libarchive: every byte reaches the sink as soon as it is made, so an
  // abandoned archive holds every member completed before the failure, each padded to a whole
  // block (add_entry ends each member). The padding to whole records is written by close().
  if (archive_write_set_format_pax_restricted(archive_) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(archive_, 0) != ARCHIVE_OK ||
      archive_write_open2(archive_, this, nullptr, &TarWriter::write_callback, nullptr, nullptr) !=
          ARCHIVE_OK) {
    const std::string message = archive_error_string(archive_) != nullptr
                                    ? archive_error_string(archive_)
                                    : "cannot start the tar writer";
    archive_write_free(archive_);
    throw PackError(message);
  }
}

TarWriter::~TarWriter() {
  if (!closed_) archive_write_fail(archive_);  // no end blocks for an unfinished archive
  archive_write_free(archive_);
}

ssize_t TarWriter::write_callback(struct archive*, void* self, const void* buffer,
                                  std::size_t size) {
  auto* writer = static_cast<TarWriter*>(self);
  // No exception may cross libarchive's C frames: keep it and report a failure instead.
  try {
    writer->sink_(static_cast<const char*>(buffer), size);
  } catch (...) {
    writer->sink_failure_ = std::current_exception();
    return -1;
  }
  writer->written_ += size;
  return static_cast<ssize_t>(size);
}

void TarWriter::check(int rc, const std::string& what) {
  if (sink_failure_) std::rethrow_exception(sink_failure_);
  if (rc >= ARCHIVE_WARN) return;  // a warning (a name kept as raw bytes) still wrote the entry
  const char* message = archive_error_string(archive_);
  throw PackError(what + ": " + (message != nullptr ? message : "tar writer failed"));
}

void TarWriter::set_owner(archive_entry* entry, const struct stat& info) {
  archive_entry_set_uid(entry, info.st_uid);
  archive_entry_set_gid(entry, info.st_gid);
  auto user = user_names_.find(info.st_uid);
  if (user == user_names_.end()) {
    user = user_names_
               .emplace(info.st_uid, lookup_name<passwd>(getpwuid_r, info.st_uid, &passwd::pw_name))
               .first;
  }
  auto group = group_names_.find(info.st_gid);
  if (group == group_names_.end()) {
    group = group_names_
                .emplace(info.st_gid,
                         lookup_name<struct group>(getgrgid_r, info.st_gid, &group::gr_name))
                .first;
  }
  // Without a UTF-8 locale a non-ASCII owner name cannot be stored; the numbers still are.
  const auto storable = [this](const std::string& name) {
    return !name.empty() && (utf8_locale_ || !has_non_ascii(name));
  };
  if (storable(user->second)) archive_entry_copy_uname(entry, user->second.c_str());
  if (storable(group->second)) archive_entry_copy_gname(entry, group->second.c_str());
}

bool TarWriter::add_entry(const std::string& member, const struct stat& info, int fd,
                          const std::string& link_target, const std::string& path_for_errors) {
  std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
  if (!entry) throw std::bad_alloc();
  archive_entry* e = entry.get();
  std::string name = member;
  archive_entry_set_perm(e, info.st_mode & 07777);
  archive_entry_set_mtime(e, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
  set_owner(e, info);
  archive_entry_set_size(e, 0);

  bool data = false;
  switch (info.st_mode & S_IFMT) {
    case S_IFREG: {
      archive_entry_set_filetype(e, AE_IFREG);
      if (info.st_nlink > 1) {
        const auto key = std::make_pair(info.st_dev, info.st_ino);
        auto first = first_names_.find(key);
        if (first != first_names_.end() && first->second != member) {
          archive_entry_copy_hardlink(e, first->second.c_str());
          break;
        }
        first_names_[key] = member;
      }
      archive_entry_set_size(e, info.st_size);
      data = true;
      break;
    }
    case S_IFDIR:
      archive_entry_set_filetype(e, AE_IFDIR);
      if (name.empty() || name.back() != '/') name.push_back('/');
      break;
    case S_IFLNK:
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_copy_symlink(e, link_target.c_str());
      break;
    case S_IFIFO:
      archive_entry_set_filetype(e, AE_IFIFO);
      break;
    case S_IFCHR:
    case S_IFBLK:
      archive_entry_set_filetype(e, S_ISCHR(info.st_mode) ? AE_IFCHR : AE_IFBLK);
      archive_entry_set_rdev(e, info.st_rdev);
      break;
    default:
      return false;  // sockets (and kinds tar has no member for) are left out
  }
  if (!utf8_locale_ && (has_non_ascii(name) || has_non_ascii(link_target))) {
    // libarchive converts names through the thread's locale and mangles them (or worse) under a
    // locale that is not UTF-8.
    throw PackError("cannot store the non-ASCII name of '" + path_for_errors +
                    "': this thread has no UTF-8 locale");
  }
  archive_entry_copy_pathname(e, name.c_str());
  check(archive_write_header(archive_, e), path_for_errors);
  if (data) copy_data(fd, info.st_size, path_for_errors);
  // The member's padding to a whole block goes out now, not with the next header: a packing
  // that fails before another member leaves this one whole, so readers take every member made.
  check(archive_write_finish_entry(archive_), path_for_errors);
  return true;
}

void TarWriter::copy_data(int fd, std::int64_t size, const std::string& path) {
  std::int64_t done = 0;
  while (done < size) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(size - done, static_cast<std::int64_t>(buffer_.size())));
    const ssize_t n = ::read(fd, buffer_.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno, path);
    }
    if (n == 0) {
      // Padding the member with zeros would store a file that never existed.
      throw PackError("file shrank while it was read: '" + path + "' (" + std::to_string(size) +
                      " bytes expected, " + std::to_string(done) + " read)");
    }
    const la_ssize_t put =
        archive_write_data(archive_, buffer_.data(), static_cast<std::size_t>(n));
    if (put != n) check(put < 0 ? static_cast<int>(put) : ARCHIVE_FATAL, path);
    done += n;
  }
}

void TarWriter::add_tree(const std::string& path, const std::string& member) {
  walk_tree(path, member, [this](const WalkEntry& entry) {
    const mode_t kind = entry.info.st_mode & S_IFMT;
    if (kind == S_IFREG) {
      const UniqueFd fd(::openat(entry.parent_fd, entry.name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
      if (!fd.valid()) throw OsError(errno, entry.path);
      struct stat info;
      if (::fstat(fd.get(), &info) != 0) throw OsError(errno, entry.path);
      if (info.st_dev != entry.info.st_dev || info.st_ino != entry.info.st_ino ||
          !S_ISREG(info.st_mode)) {
        throw OsError(ESTALE, entry.path);  // replaced between the listing and the open
      }
      add_entry(entry.member, info, fd.get(), std::string(), entry.path);
      return;
    }
    std::string target;
    if (kind == S_IFLNK) {
      std::vector<char> buffer(static_cast<std::size_t>(std::max<off_t>(entry.info.st_size, 255)) +
                               1);
      for (;;) {
        const ssize_t n =
            ::readlinkat(entry.parent_fd, entry.name.c_str(), buffer.data(), buffer.size());
        if (n < 0) throw OsError(errno, entry.path);
        if (static_cast<std::size_t>(n) < buffer.size()) {
          target.assign(buffer.data(), static_cast<std::size_t>(n));
          break;
        }
        buffer.resize(buffer.size() * 2);
      }
    }
    add_entry(entry.member, entry.info, -1, target, entry.path);
  });
}

void TarWriter::close() {
  if (closed_) return;
  check(archive_write_close(archive_), "end of the archive");
  closed_ = true;
  const std::size_t rest = static_cast<std::size_t>(written_ % kRecord);
  if (rest != 0) {
    const std::string zeros(kRecord - rest, '\0');
    sink_(zeros.data(), zeros.size());
    written_ += zeros.size();
  }
}

}  // namespace quillo::native
