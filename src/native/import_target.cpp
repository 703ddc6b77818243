#include "quillo/native/import_target.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "quillo/native/errors.hpp"
#include "quillo/native/files.hpp"
#include "quillo/native/listing.hpp"
#include "quillo/native/paths.hpp"
#include "quillo/native/removal.hpp"
#include "quillo/native/tree.hpp"

namespace quillo::native {
namespace {

constexpr std::size_t kRandomLength = 8;
constexpr char kRandomChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";

std::string random_suffix() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::string suffix;
  for (std::size_t i = 0; i < kRandomLength; ++i) {
    suffix.push_back(kRandomChars[engine() % (sizeof(kRandomChars) - 1)]);
  }
  return suffix;
}

// ---- the registry of the staging names this process uses -----------------------------------

using Key = std::tuple<dev_t, ino_t, std::string>;

struct Registry {
  std::mutex mutex;
  std::set<Key> names;
};

// Never destroyed: a thread may still release a claim while the process exits.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

// ---- the stale ones ---------------------------------------------------------------------------

// Whether the folder `outer` is `inner` or holds it (both resolved paths).
bool holds(const std::string& outer, const std::string& inner) {
  return inner == outer || strictly_below(outer, inner);
}

// The folder that holds `path`, opened (its links followed as usual), and the last part of
// `path`; an invalid descriptor where there is none.
struct Beside {
  UniqueFd parent;
  std::string parent_path;
  std::string leaf;
};

Beside open_beside(const std::string& path) {
  SplitPath split = split_path(path);
  Beside beside;
  if (split.name.empty() || split.name == "." || split.name == "..") return beside;
  beside.parent.reset(::open(split.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  beside.parent_path = std::move(split.parent);
  beside.leaf = std::move(split.name);
  return beside;
}

// The names of the folder open at `fd` that `keep` accepts. A listing that cannot be made gives
// nothing, one that fails part-way what was read before.
template <typename Keep>
std::vector<std::string> names_in(int fd, const std::string& path, Keep&& keep) {
  std::vector<std::string> names;
  try {
    collect_names(fd, path, names, std::forward<Keep>(keep));
  } catch (const OsError&) {
  }
  return names;
}

// Hands the entries `names` of the folder open at `fd` that no work of this process holds to the
// background remover, each with its tree; a link is unlinked, never followed.
std::size_t remove_unclaimed(int fd, const std::string& path, const std::vector<std::string>& names) {
  std::size_t removed = 0;
  for (const std::string& name : names) {
    StagingClaim claim;
    try {
      claim = StagingClaim::claim(fd, name, path);
    } catch (const OsError&) {
      return removed;
    }
    if (!claim.valid()) continue;  // in use by an import of this process, or being removed
    try {
      remove_in_background(fd, std::move(claim));
      ++removed;
    } catch (const OsError&) {
    }
  }
  return removed;
}

// Hands the stale staging folders of the folder `path` beside it to the remover.
std::size_t remove_stale_beside(const std::string& path) {
  const Beside beside = open_beside(path);
  if (!beside.parent.valid()) return 0;
  const std::vector<std::string> names =
      names_in(beside.parent.get(), beside.parent_path,
               [&](std::string_view name) { return staging_owner(name) == beside.leaf; });
  return remove_unclaimed(beside.parent.get(), beside.parent_path, names);
}

bool exchange_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// The text of the link `path`; nothing where it cannot be read (gone, or no link any more).
std::optional<std::string> link_text(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

bool is_link(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

std::string cache_folder_in_place(const std::string& target) {
  if (!is_link(target)) return target;
  const std::optional<std::string> text = link_text(target);
  if (!text) return target;  // no longer a link: as given
  const std::string what = "Cache folder '" + target + "' is a link to '" + *text + "', which ";
  const SplitPath split = split_path(target);
  const std::string joined = join_path(split.parent, *text);
  // Replacing a folder that holds the link would take the link, and the cache root, with it.
  if (split_path(joined).name.empty()) throw UnusableCacheFolder(what + "holds the link itself.");
  const std::optional<std::string> named = resolve_parents(joined);
  if (!named) throw UnusableCacheFolder(what + "does not exist.");
  struct stat info;
  if (::lstat(named->c_str(), &info) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) throw UnusableCacheFolder(what + "does not exist.");
    throw UnusableCacheFolder(what + "cannot be examined: " + std::strerror(error) + ".");
  }
  if (!S_ISDIR(info.st_mode)) throw UnusableCacheFolder(what + "is not a folder.");
  const std::optional<std::string> link = resolve_parents(target);
  if (!link || holds(*named, split_path(*link).parent)) {
    throw UnusableCacheFolder(what + "holds the link itself.");
  }
  return *named;
}

std::string_view staging_owner(std::string_view entry) {
  if (entry.size() <= 1 + kRandomLength || entry.front() != '.') return {};
  for (const char c : entry.substr(entry.size() - kRandomLength)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
  }
  std::string_view rest = entry.substr(1, entry.size() - 1 - kRandomLength);
  for (const std::string_view tag : {kImportTag, kOldTag}) {
    if (rest.size() > tag.size() && rest.substr(rest.size() - tag.size()) == tag) {
      return rest.substr(0, rest.size() - tag.size());
    }
  }
  return {};
}

StagingClaim::StagingClaim(StagingClaim&& other) noexcept
    : held_(std::exchange(other.held_, false)),
      device_(other.device_),
      inode_(other.inode_),
      name_(std::move(other.name_)) {}

StagingClaim& StagingClaim::operator=(StagingClaim&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::exchange(other.held_, false);
    device_ = other.device_;
    inode_ = other.inode_;
    name_ = std::move(other.name_);
  }
  return *this;
}

StagingClaim::~StagingClaim() { release(); }

void StagingClaim::release() noexcept {
  if (!held_) return;
  held_ = false;
  Registry& r = registry();
  const std::lock_guard<std::mutex> lock(r.mutex);
  r.names.erase(Key(device_, inode_, name_));
}

StagingClaim StagingClaim::claim(int parent_fd, const std::string& name, const std::string& shown) {
  struct stat parent;
  if (::fstat(parent_fd, &parent) != 0) throw OsError(errno, shown);
  StagingClaim claim;
  claim.device_ = parent.st_dev;
  claim.inode_ = parent.st_ino;
  claim.name_ = name;
  Registry& r = registry();
  const std::lock_guard<std::mutex> lock(r.mutex);
  claim.held_ = r.names.emplace(parent.st_dev, parent.st_ino, name).second;
  return claim;
}

bool StagingClaim::held(int parent_fd, std::string_view name) {
  struct stat parent;
  return ::fstat(parent_fd, &parent) == 0 && held(parent.st_dev, parent.st_ino, name);
}

bool StagingClaim::held(dev_t device, ino_t inode, std::string_view name) {
  if (staging_owner(name).empty()) return false;
  Registry& r = registry();
  const std::lock_guard<std::mutex> lock(r.mutex);
  return r.names.find(Key(device, inode, std::string(name))) != r.names.end();
}

StagingClaim make_staging_folder(int parent_fd, const std::string& leaf, const std::string& shown,
                                 std::string_view tag, mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    StagingClaim claim =
        StagingClaim::claim(parent_fd, "." + leaf + std::string(tag) + random_suffix(), shown);
    if (!claim.valid()) continue;
    if (::mkdirat(parent_fd, claim.name().c_str(), mode) == 0) return claim;
    if (errno != EEXIST) throw OsError(errno, shown);
  }
  throw OsError(EEXIST, shown);
}

StagingClaim move_aside(int parent_fd, const std::string& name, int& error) {
  return move_aside_into(parent_fd, name, parent_fd, name, error);
}

StagingClaim move_aside_into(int parent_fd, const std::string& name, int into_fd,
                             const std::string& owner, int& error) {
  for (int attempt = 0; attempt <= 100; ++attempt) {
    StagingClaim aside =
        StagingClaim::claim(into_fd, "." + owner + std::string(kOldTag) + random_suffix(), name);
    if (!aside.valid()) continue;
    const char* to = aside.name().c_str();
    if (::renameat2(parent_fd, name.c_str(), into_fd, to, RENAME_NOREPLACE) == 0) {
      note_name_taken(parent_fd);
      return aside;
    }
    if (errno == EINVAL || errno == ENOSYS) {
      struct stat taken;
      if (::fstatat(into_fd, to, &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
      if (::renameat(parent_fd, name.c_str(), into_fd, to) == 0) {
        note_name_taken(parent_fd);
        return aside;
      }
    }
    if (errno != EEXIST) {
      error = errno;
      return StagingClaim();
    }
  }
  error = EEXIST;
  return StagingClaim();
}

StagedImport::StagedImport(const std::string& target) : target_(target) {
  OpenParent parent = open_parent(target);
  parent_ = std::move(parent.fd);
  parent_path_ = std::move(parent.path);
  leaf_ = std::move(parent.leaf);
  claim_ = make_staging_folder(parent_.get(), leaf_, target_);
}

StagedImport::~StagedImport() { discard(); }

void StagedImport::stage_description(std::string_view content, const struct timespec& mtime) {
  const std::string shown = join_path(parent_path_, claim_.name());
  const UniqueFd staging(::openat(parent_.get(), claim_.name().c_str(), kFolderFlags));
  if (!staging.valid()) throw OsError(errno, shown);
  UniqueFd fd(::openat(staging.get(), kPipelineJson,
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) throw OsError(errno, shown);
  write_all(fd.get(), content.data(), content.size(), shown);
  if (::fchmod(fd.get(), 0644) != 0) throw OsError(errno, shown);
  if (mtime.tv_nsec != UTIME_OMIT) {
    const struct timespec times[2] = {mtime, mtime};
    if (::futimens(fd.get(), times) != 0) throw OsError(errno, shown);
  }
  if (fd.close() != 0) throw OsError(errno, shown);
}

ExtractStats StagedImport::extract(const std::uint8_t* data, std::size_t size,
                                   const ExtractOptions& options) {
  const std::string shown = join_path(parent_path_, claim_.name());
  const UniqueFd staging(::openat(parent_.get(), claim_.name().c_str(), kFolderFlags));
  if (!staging.valid()) throw OsError(errno, shown);
  if (::unlinkat(staging.get(), kPipelineJson, 0) != 0 && errno != ENOENT) {
    throw OsError(errno, shown);
  }
  const ExtractStats stats = extract_cache_archive(data, size, staging.get(), options);
  // The new folder takes the old one's permission bits.
  struct stat old;
  const bool had = ::fstatat(parent_.get(), leaf_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISDIR(old.st_mode);
  if (::fchmod(staging.get(), had ? (old.st_mode & 0777) : 0755) != 0) throw OsError(errno, shown);
  return stats;
}

void StagedImport::commit_folder() {
  const int parent = parent_.get();
  const std::string& staging = claim_.name();
  if (::renameat2(parent, staging.c_str(), parent, leaf_.c_str(), RENAME_EXCHANGE) == 0) {
    remove_in_background(parent, std::move(claim_));  // the staging name holds the old target now
    claim_ = StagingClaim();
    return;
  }
  int error = errno;
  StagingClaim aside;
  if (error != ENOENT) {
    if (!exchange_unsupported(error)) throw OsError(error, target_);
    // A file system without the atomic exchange: move the old target aside first.
    aside = move_aside(parent, leaf_, error);
    if (!aside.valid() && error != ENOENT) throw OsError(error, target_);
  }
  // No target (any more): the staging folder takes its name. The staging name leaves the folder,
  // which a walk that listed it is told of before the name is let go.
  const bool placed = ::renameat(parent, staging.c_str(), parent, leaf_.c_str()) == 0;
  if (!placed) {
    error = errno;
    if (aside.valid()) ::renameat(parent, aside.name().c_str(), parent, leaf_.c_str());
  }
  note_name_taken(parent);
  if (!placed) throw OsError(error, error == ENOENT ? staged_path() : target_);
  claim_ = StagingClaim();
  if (aside.valid()) remove_in_background(parent, std::move(aside));
}

std::string StagedImport::staged_path() const { return join_path(parent_path_, claim_.name()); }

void StagedImport::commit_description() {
  const int parent = parent_.get();
  const std::string shown = join_path(target_, kPipelineJson);
  const UniqueFd folder = open_or_make_folder(parent, leaf_, target_);
  const UniqueFd staging(::openat(parent, claim_.name().c_str(), kFolderFlags));
  if (!staging.valid()) throw OsError(errno, join_path(parent_path_, claim_.name()));
  const int from = staging.get();
  const int to = folder.get();
  if (::renameat2(from, kPipelineJson, to, kPipelineJson, RENAME_EXCHANGE) == 0) {
    // What held the name is in the staging folder now, and goes with it.
    discard();
    return;
  }
  int error = errno;
  if (exchange_unsupported(error)) {
    // A folder cannot be replaced by a file: move it into the staging folder first.
    if (::renameat(from, kPipelineJson, to, kPipelineJson) == 0) {
      discard();
      return;
    }
    error = errno;
    if (error == EISDIR || error == ENOTEMPTY || error == EEXIST) {
      if (::renameat(to, kPipelineJson, from, "replaced") != 0) throw OsError(errno, shown);
      note_name_taken(to);
      if (::renameat(from, kPipelineJson, to, kPipelineJson) != 0) throw OsError(errno, shown);
      discard();
      return;
    }
  } else if (error == ENOENT) {
    if (::renameat(from, kPipelineJson, to, kPipelineJson) == 0) {
      discard();
      return;
    }
    error = errno;
  }
  throw OsError(error, shown);
}

void StagedImport::discard() noexcept {
  if (!claim_.valid()) return;
  try {
    remove_in_background(parent_.get(), std::move(claim_));
  } catch (...) {
    // The remover could not take it: it stays, stale once the claim goes.
  }
  claim_ = StagingClaim();
}

std::size_t remove_stale_staging(const std::string& target) {
  std::size_t removed = remove_stale_beside(target);
  if (is_link(target)) {
    try {
      removed += remove_stale_beside(cache_folder_in_place(target));
    } catch (const UnusableCacheFolder&) {
    }
  }
  return removed;
}

std::size_t remove_stale_staging_in(const std::string& root, std::string_view prefix) {
  const UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  const std::string own_name = split_path(root).name;
  std::vector<std::string> owned;
  std::vector<std::string> linked;
  // One pass: the staging names of the prefix's folders and of the root's own name, and the
  // prefix's links.
  names_in(fd.get(), root, [&](std::string_view name) {
    const std::string_view owner = staging_owner(name);
    if ((owner.size() > prefix.size() && owner.starts_with(prefix)) || owner == own_name) {
      owned.emplace_back(name);
    } else if (name.size() > prefix.size() && name.starts_with(prefix)) {
      struct stat info;
      const std::string entry(name);
      if (::fstatat(fd.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode)) {
        linked.push_back(entry);
      }
    }
    return false;
  });
  std::size_t removed = remove_unclaimed(fd.get(), root, owned);
  for (const std::string& name : linked) {
    try {
      removed += remove_stale_beside(cache_folder_in_place(join_path(root, name)));
    } catch (const UnusableCacheFolder&) {
    }
  }
  return removed;
}

}  // namespace quillo::native
