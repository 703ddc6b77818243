#pragma once
// Reading a component cache archive (a gzip-compressed tar held in memory) safely.
//
// The archive is read twice, each time through our gzip reader on a thread of its own feeding
// libarchive's tar reader:
//   - scan_cache_archive reads it whole, which checks every gzip member and every tar header, and
//     keeps only the last member named "pipeline.json" (at most 64 MiB of it); it also adds up
//     what the members will take once unpacked, the folders that the extraction will make for
//     them included, and refuses the archive, before reading the data of the member that crosses
//     it, when that sum exceeds the room the caller gives, or when a path cannot be made on the
//     target's file system;
//   - extract_cache_archive writes every other regular file and folder into a folder that the
//     caller opened (a cache import's staging folder beside the target, import_target.hpp, which
//     replaces the target only once everything has been written).
//
// Extraction cannot be steered by the archive or by what is on disk: names are normalised as
// text and refused when they leave the target (absolute, or ".." above it); every folder is
// opened without following a link and without leaving the target (openat2 with RESOLVE_BENEATH
// and RESOLVE_NO_SYMLINKS from the target, or, where the kernel has no openat2, with O_NOFOLLOW
// part by part from the target); files are created exclusively
// after whatever non-folder entry held the name has been unlinked; a link, in the archive or on
// disk, is never written through. Only regular files and folders are written (with their data,
// permission bits without setuid, setgid and sticky, and modification times, folders' last); a
// hard-link member becomes a second name of a file that this same extraction wrote, never of
// anything found through the file system; symbolic links, devices, fifos and sockets are
// skipped; no owner is restored.
//
// The extraction holds no descriptor per level of a path: only the target's, the folder that the
// current member goes into, and one more at a time: a hard link's first name's folder, or a
// declared folder whose attributes it sets. A declared folder gets its permission bits and time
// when the members leave it (the next member's path no longer goes through it, or the archive
// ends), opened from the target on its own, and gets them again when it is left after more was
// written into it, so that they are set after the last change to it.
//
// Both readings hold the archive to the same rules: every header must read cleanly (a damaged
// header is never skipped, a header that reads only with a warning is not accepted), every
// member's data must be there in full, a sparse member is refused (the export never writes one,
// and its few stored bytes can stand for a file of any size), and after the end of the tar data
// at most kArchiveTailLimit bytes are read.

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/native/gzip_reader.hpp"

namespace quillo::native {

inline constexpr std::size_t kPipelineJsonLimit = std::size_t{64} << 20;
inline constexpr const char* kPipelineJson = "pipeline.json";
// The room of a reading that sets none: what the members add up to is not bounded.
inline constexpr std::uint64_t kNoUnpackLimit = UINT64_MAX;
// The member limit of a reading that sets none: any number of members.
inline constexpr std::uint64_t kNoMemberLimit = UINT64_MAX;
// The most folders one import may make, declared or implied by a member's path; a folder made
// again after a file took its place counts again. The scan keeps 16 bytes of node and 8 of table
// for each (some 34 MiB at the peak, while both grow), and making that many takes the server
// seconds and a block each; the caches of real pipelines hold a few thousand.
inline constexpr std::uint64_t kMaxArchiveFolders = 1'000'000;
// The most names in a member's path, its own included. The walks that remove, measure and pack
// caches hold one folder open per level, so a cache's depth must stay well under the common
// limit of 1,024 open files.
inline constexpr std::size_t kMaxMemberDepth = 128;
// PATH_MAX, its NUL included, and NAME_MAX: what Linux takes where a file system says nothing.
inline constexpr std::size_t kPathMax = 4096;
inline constexpr std::size_t kNameMax = 255;
// What may follow the end of the tar data (the end-of-archive blocks and the padding of the
// last record, a few KiB for every common writer) before the archive counts as invalid; this
// much is read to check the trailers of the gzip members that hold it.
inline constexpr std::uint64_t kArchiveTailLimit = std::uint64_t{16} << 20;

// The upload is no readable cache archive: not gzip data, a gzip or tar stream that is corrupt
// or cut short, a header that cannot be read cleanly, a sparse member, more than
// kArchiveTailLimit bytes after the end of the tar data, no usable "pipeline.json".
class InvalidArchive : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The members of the archive need more than the room given for them. Raised at the header of the
// member that crosses it, before that member's data is read.
class ArchiveOverRoom : public std::runtime_error {
 public:
  ArchiveOverRoom(const std::string& what, std::uint64_t needed, std::uint64_t room)
      : std::runtime_error(what), needed_(needed), room_(room) {}
  // What the members read so far need, that one included: the least the archive needs.
  std::uint64_t needed() const noexcept { return needed_; }
  std::uint64_t room() const noexcept { return room_; }

 private:
  std::uint64_t needed_;
  std::uint64_t room_;
};

// The members add up to more bytes than the room.
class ArchiveTooLarge : public ArchiveOverRoom {
 public:
  ArchiveTooLarge(std::uint64_t needed, std::uint64_t room);
};

// The archive holds more members than files and folders can still be made.
class ArchiveTooManyMembers : public ArchiveOverRoom {
 public:
  ArchiveTooManyMembers(std::uint64_t needed, std::uint64_t room);
};

// The extraction was stopped through ExtractOptions::cancel.
class ExtractionCancelled : public std::runtime_error {
 public:
  ExtractionCancelled() : std::runtime_error("the extraction was cancelled") {}
};

// A member's path that the target's file system cannot take (a name or the whole path too long,
// too many levels), or more folders than one import may make. Carries the finished text for the
// user, which quotes no more than the beginning of the path.
class ArchiveUnfit : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the file system that holds a path has room for, as an unprivileged user sees it.
struct FileSystemSpace {
  std::uint64_t free_bytes = 0;  // f_bavail times f_frsize
  std::uint64_t block_size = 0;  // f_frsize: the least that a file or folder takes
  // f_favail: the files and folders that can still be made; kNoMemberLimit on a file system
  // that keeps no count of them (f_files 0, as btrfs and many FUSE file systems report).
  std::uint64_t free_files = kNoMemberLimit;
  std::size_t name_max = kNameMax;  // f_namemax: the longest name it takes (kNameMax where 0)
};

// The space of the file system that holds `path`, measured at `path` or, where it does not exist
// yet, at the nearest folder above it that does. Raises OsError where none can be measured.
FileSystemSpace space_for(const std::string& path);

// The parts of a member name that stay inside the target folder: "." and empty parts dropped,
// ".." taking back the part before it. Nothing when the name is absolute or climbs above the
// target; an empty list for the target itself.
std::optional<std::vector<std::string>> member_path(std::string_view name);

// The bytes of a member's path (names with "/" between them) that fit below the folder `folder`:
// kPathMax less its NUL, the folder's path and the "/" after it; 0 where nothing fits.
std::size_t path_room_below(std::string_view folder);

struct ScanResult {
  std::string pipeline_json;  // the content of the last "pipeline.json" member
  struct timespec mtime{};    // its modification time (tv_nsec UTIME_OMIT when the member has none)
  std::uint64_t members = 0;
  // What the members take once unpacked: the sum of the sizes their headers declare (a
  // regular file's size; none for a folder, a link, a hard link or a special file), each member
  // counted as at least ReadOptions::member_block bytes, and a member_block more for each folder
  // that the extraction makes without a member of its own (a folder on a member's path).
  std::uint64_t unpacked_bytes = 0;
};

// The room that the members of an archive must fit, counted header by header over every member
// (those that are skipped too, so the work of reading is bounded as well), and folder by folder
// over what the extraction makes: every folder on the path of a member that is written (a regular
// file, a folder, a hard link) that does not stand yet counts once as a member and a block (a
// folder member's own folder is counted by its header), and again where a file took its place
// and it is made anew. Every path written must fit the limits below.
struct UnpackRoom {
  // The most that the members may add up to (ScanResult::unpacked_bytes).
  std::uint64_t unpack_limit = kNoUnpackLimit;
  // The least that one member counts, whatever its header declares: a block of the file system
  // it is written to, which a folder or an empty file takes too.
  std::uint64_t member_block = 0;
  // The most members the archive may hold: the files and folders that can still be made.
  std::uint64_t member_limit = kNoMemberLimit;
  // The most folders that the extraction may make.
  std::uint64_t folder_limit = kMaxArchiveFolders;
  // The longest name that the target's file system takes.
  std::size_t name_max = kNameMax;
  // The longest member path, in bytes, that fits below the target (path_room_below).
  std::size_t path_max = kPathMax - 1;
};

struct ReadOptions : UnpackRoom {
  InflateBackend backend = InflateBackend::kBest;
  std::size_t pipeline_json_limit = kPipelineJsonLimit;
};

// Reads the whole archive. Raises InvalidArchive when it cannot be read to its end, or when its
// last member named "pipeline.json" is missing, is no regular file, or exceeds the limit; raises
// ArchiveTooLarge or ArchiveTooManyMembers, and stops reading, as soon as its members and folders
// add up to more than the room, and ArchiveUnfit at the first path that does not fit.
ScanResult scan_cache_archive(const std::uint8_t* data, std::size_t size,
                              const ReadOptions& options = {});

// As ReadOptions' room: nothing of a member that crosses it is written.
struct ExtractOptions : UnpackRoom {
  InflateBackend backend = InflateBackend::kBest;
  // Member data bytes written so far, updated as the extraction goes (for progress reports).
  std::atomic<std::uint64_t>* written = nullptr;
  // Once this is true (set from any thread), the extraction stops before the next member and
  // before the next block of data it would write, raising ExtractionCancelled.
  const std::atomic<bool>* cancel = nullptr;
};

struct ExtractStats {
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
  std::uint64_t hard_links = 0;
  std::uint64_t skipped = 0;
  std::uint64_t bytes = 0;
};

// Extracts every member but "pipeline.json" into the folder open at `dir_fd` (not taken over).
// Raises InvalidArchive for a damaged archive, ArchiveTooLarge or ArchiveTooManyMembers past the
// room (counting the folders it makes as it makes them), ArchiveUnfit for a path that does not
// fit, ExtractionCancelled when cancelled (what was written stays), and OsError for a failure of
// the file system.
ExtractStats extract_cache_archive(const std::uint8_t* data, std::size_t size, int dir_fd,
                                   const ExtractOptions& options = {});

}  // namespace quillo::native
