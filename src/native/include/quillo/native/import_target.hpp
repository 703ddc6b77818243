#pragma once
// Where a cache import writes: the kernel's cache folder, and the staging folders beside it.
//
// A kernel's cache folder is made by the server or by the user, never by an archive. A symbolic
// link in its place (caches kept on a larger disk) is therefore followed once: the import writes
// into the folder that the link names, and the link itself stays. That one name is all that is
// followed: the folder named must itself be a folder (not a further link), and everything in it
// is written as tar_extract.hpp says, without following any link.
//
// An import extracts into a staging folder `.<name>.import-<8 random [a-z0-9]>` beside the folder
// `<name>` that it replaces, in the same parent folder; on a file system without an atomic exchange
// the old folder is first moved aside to `.<name>.old-<8 random>`. Each of these names is claimed
// in a registry of this process (keyed by the parent folder's device and inode and the name) from
// before it is made until it is gone. A name of that pattern on disk that the registry does not
// hold was left by an import that never ended (a server killed meanwhile): it is stale, and the
// removals below take it away, never following a link of that name. The registry is
// process-wide (the native library is one shared library); another process sharing the cache
// root is not seen.

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quillo/native/files.hpp"
#include "quillo/native/tar_extract.hpp"

namespace quillo::native {

// The tags of the staging names: `.<name>.import-<random>` for a folder being filled (or a new
// empty folder waiting to take a place), `.<name>.old-<random>` for a tree set aside.
inline constexpr std::string_view kImportTag = ".import-";
inline constexpr std::string_view kOldTag = ".old-";

// A link in the place of a cache folder that names no folder of its own: nothing, something that
// is no folder (a further link included), or a folder that holds the link.
class UnusableCacheFolder : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The folder that a cache import of `target` writes into: `target` itself unless that is a
// symbolic link (absent, a folder, or anything else: as given); for a link, the folder it names,
// read relative to the link's own folder, with its parent folders resolved. Raises
// UnusableCacheFolder where the link names no usable folder.
std::string cache_folder_in_place(const std::string& target);

// The `<name>` of a staging name `.<name>.import-<random>` or `.<name>.old-<random>`; empty for
// any other name.
std::string_view staging_owner(std::string_view entry);

// A name in the folder `parent_fd` claimed in this process's registry; released when the object
// goes.
class StagingClaim {
 public:
  StagingClaim() = default;
  StagingClaim(StagingClaim&& other) noexcept;
  StagingClaim& operator=(StagingClaim&& other) noexcept;
  StagingClaim(const StagingClaim&) = delete;
  StagingClaim& operator=(const StagingClaim&) = delete;
  ~StagingClaim();

  // Claims `name` of the folder open at `parent_fd`; an empty (invalid) claim when this process
  // holds it already. Raises OsError naming `shown` where the folder cannot be examined.
  static StagingClaim claim(int parent_fd, const std::string& name, const std::string& shown);

  // Whether this process holds the name `name` of the folder open at `parent_fd` (or of the
  // folder (device, inode)) now. Only staging names are ever held.
  static bool held(int parent_fd, std::string_view name);
  static bool held(dev_t device, ino_t inode, std::string_view name);

  bool valid() const noexcept { return held_; }
  const std::string& name() const noexcept { return name_; }

 private:
  void release() noexcept;
  bool held_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::string name_;
};

// Makes a new staging folder `.<leaf><tag><random>` (`mode`, less the umask) in `parent_fd`,
// claimed for as long as the returned claim lives. Raises OsError naming `shown`.
StagingClaim make_staging_folder(int parent_fd, const std::string& leaf, const std::string& shown,
                                 std::string_view tag = kImportTag, mode_t mode = 0700);

// Moves the entry `name` of the folder `parent_fd` aside to a new `.<name>.old-<random>` in the
// same folder, claimed as the returned claim holds it. An invalid claim, with `error` set to the
// rename's errno, where it could not be moved (nothing changed then).
StagingClaim move_aside(int parent_fd, const std::string& name, int& error);

// The same, into the folder `into_fd` as `.<owner>.old-<random>`.
StagingClaim move_aside_into(int parent_fd, const std::string& name, int into_fd,
                             const std::string& owner, int& error);

// An import's private staging folder beside the cache folder `target`, and what the import
// stages in it before its turn to write: the archive's description, or the whole new cache
// folder. `target` itself is never followed: a link in its place is replaced (pass the folder that
// a linked cache folder names, cache_folder_in_place). Nothing but the commits changes the
// target, and they only rename (and make the target folder where the description needs one), so
// they take constant time whatever the archive or the old cache hold. Whatever is staged and not
// committed, and whatever a commit replaces, goes to the background remover.
class StagedImport {
 public:
  // Opens the folder that holds `target` (made with its parents where missing) and makes the
  // staging folder there. Raises OsError.
  explicit StagedImport(const std::string& target);
  ~StagedImport();
  StagedImport(const StagedImport&) = delete;
  StagedImport& operator=(const StagedImport&) = delete;

  // Writes the archive's description as "pipeline.json" in the staging folder. Raises OsError.
  void stage_description(std::string_view content, const struct timespec& mtime);

  // Extracts the archive into the staging folder (a staged description goes first), which then
  // takes the permission bits of the folder it replaces. Raises as extract_cache_archive does.
  ExtractStats extract(const std::uint8_t* data, std::size_t size, const ExtractOptions& options);

  // Puts the staging folder in the target's place; the old target goes to the background
  // remover. Raises OsError (the target then stays as it was).
  void commit_folder();

  // Puts the staged description into the target folder as "pipeline.json", replacing whatever
  // held that name; the target folder is made where missing, in the place of any entry that is
  // no folder. Raises OsError.
  void commit_description();

  // Hands what is staged to the background remover. Nothing is staged afterwards.
  void discard() noexcept;

  const std::string& staging_name() const noexcept { return claim_.name(); }

 private:
  std::string staged_path() const;  // the staging folder's path, for errors

  UniqueFd parent_;
  std::string parent_path_;
  std::string leaf_;
  std::string target_;
  StagingClaim claim_;  // the staging folder; invalid once committed or discarded
};

// Hands the stale staging folders of the cache folder `target` to the background remover: those
// of its name beside it and, where it is a link to a folder, those of that folder beside it.
// Failures are ignored (what cannot be removed stays). Returns how many entries were handed over.
std::size_t remove_stale_staging(const std::string& target);

// Hands the stale staging folders in the cache root `root` to the background remover: those of
// every folder whose name begins with `prefix`, those of the root's own name (trees the server
// set aside inside it) and, for each entry of the root with that prefix that is a link to a
// folder, those of that folder beside it. Failures are ignored. Returns how many entries were
// handed over.
std::size_t remove_stale_staging_in(const std::string& root, std::string_view prefix);

}  // namespace quillo::native
