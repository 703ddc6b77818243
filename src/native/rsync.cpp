#include "quillo/native/rsync.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "quillo/native/errors.hpp"
#include "quillo/native/listing.hpp"
#include "quillo/native/paths.hpp"

namespace quillo::native {
namespace {

// The length in bytes of the white-space character that starts at `p` (0 when there is none):
// exactly the characters Python's str.split() cuts at, read from UTF-8.
inline std::size_t space_at(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) ? 1 : 0;
  const std::ptrdiff_t left = end - p;
  if (c == 0xC2 && left >= 2) return (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  if (left < 3) return 0;
  if (c == 0xE1) return (p[1] == 0x9A && p[2] == 0x80) ? 3 : 0;  // U+1680
  if (c == 0xE2) {
    if (p[1] == 0x80) {  // U+2000-U+200A, U+2028, U+2029, U+202F
      const unsigned char d = p[2];
      const bool space = (d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF;
      return space ? 3 : 0;
    }
    return (p[1] == 0x81 && p[2] == 0x9F) ? 3 : 0;  // U+205F
  }
  if (c == 0xE3) return (p[1] == 0x80 && p[2] == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

// Skips white space from `p`; returns where the next field starts (or `end`).
inline const unsigned char* skip_space(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    const std::size_t n = space_at(p, end);
    if (n == 0) break;
    p += n;
  }
  return p;
}

// Whether any of the eight bytes of `word` is below 0x21 or above 0x7f: only such bytes can
// start white space. A byte flagged wrongly (a borrow from a flagged byte below it) only sends
// the caller to the byte-wise check.
inline bool may_hold_space(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  return ((word | ((word - 0x21 * kOnes) & ~word)) & kHigh) != 0;
}

// The end of the field that starts at `p`. Plain ASCII is skipped eight bytes at a time.
inline const unsigned char* field_end(const unsigned char* p, const unsigned char* end) {
  for (;;) {
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (may_hold_space(word)) break;
      p += 8;
    }
    if (p >= end) return end;
    const unsigned char c = *p;
    if (c > 0x20 && c < 0x80) {
      ++p;
    } else if (space_at(p, end) != 0) {
      return p;
    } else {
      ++p;
    }
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the status field [begin, end) has "+" as its third character (characters, not bytes).
bool third_is_plus(const unsigned char* begin, const unsigned char* end) {
  int count = 0;
  for (const unsigned char* p = begin; p < end; ++p) {
    if ((*p & 0xC0) == 0x80) continue;  // a continuation byte belongs to the character before
    if (++count == 3) return *p == '+';
  }
  throw UnclassifiedStatus("string index out of range");
}

bool has_entry(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

ChangeList parse_itemized_changes(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  ChangeList list;
  // The paths never take more room than the text, so the buffer is never copied while it grows
  // (pages the paths do not reach are never touched).
  list.paths_.reserve(text.size());
  list.entries_.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    const auto* line_end =
        static_cast<const unsigned char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (line_end == nullptr) line_end = end;

    const unsigned char* status = skip_space(p, line_end);
    if (status < line_end && *status != '.') {
      const unsigned char* status_end = field_end(status, line_end);
      const std::size_t status_size = static_cast<std::size_t>(status_end - status);
      ChangeKind kind;
      if (status_size >= 4 && std::memcmp(status, "*del", 4) == 0) {
        kind = ChangeKind::kDeleted;
      } else {
        kind = third_is_plus(status, status_end) ? ChangeKind::kAdded : ChangeKind::kEdited;
      }
      const std::size_t offset = list.paths_.size();
      const unsigned char* field = skip_space(status_end, line_end);
      while (field < line_end) {
        const unsigned char* stop = field_end(field, line_end);
        if (list.paths_.size() != offset) list.paths_.push_back(' ');
        list.paths_.append(reinterpret_cast<const char*>(field),
                           static_cast<std::size_t>(stop - field));
        field = skip_space(stop, line_end);
      }
      list.entries_.push_back({offset, list.paths_.size() - offset, kind});
    }
    p = line_end + 1;
  }
  return list;
}

bool is_version_name(std::string_view name) {
  if (name.size() < 2 || name[0] != 'v') return false;
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (!is_digit(name[i])) return false;
  }
  return true;
}

void HighestVersion::offer(std::string_view name) {
  if (!is_version_name(name)) return;
  std::string_view digits = name.substr(1);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > digits_.size() ||
      (digits.size() == digits_.size() && digits > std::string_view(digits_))) {
    digits_.assign(digits);
  }
}

std::string highest_version_in(const std::string& folder) {
  auto dir = open_listing(folder);
  HighestVersion highest;
  each_entry(dir.get(), folder, [&](const dirent& entry) { highest.offer(entry.d_name); });
  return highest.digits();
}

std::vector<std::string> list_dataset_folders(const std::string& folder) {
  auto dir = open_listing(folder);
  const int fd = ::dirfd(dir.get());
  std::vector<std::string> names;
  each_entry(dir.get(), folder, [&](const dirent& entry) {
    if (entry.d_name[0] == '.') return;
    bool folder_kind = entry.d_type == DT_DIR;
    if (entry.d_type == DT_LNK || entry.d_type == DT_UNKNOWN) {
      struct stat info;  // a link counts by its target
      folder_kind = ::fstatat(fd, entry.d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
    }
    if (folder_kind) names.emplace_back(entry.d_name);
  });
  return names;
}

std::vector<std::string> rsync_command(const std::string& base, const std::string& name) {
  const std::string source = join_path(join_path(base, "dataset-staged"), name) + "/";
  const std::string stored = join_path(join_path(base, "dataset"), name);
  std::string destination = stored + "/";
  // "latest" first; the highest-numbered version is never the one compared with.
  if (has_entry(join_path(stored, "latest"))) {
    destination += "/latest/";
  } else if (has_entry(join_path(stored, "v1"))) {
    destination += "/v1/";
  }
  return {"rsync",
          "-aui",
          "--dry-run",
          "--delete",
          "--exclude=.zeb-quillo-logs",
          "--exclude=.ipynb_checkpoints",
          source,
          destination};
}

}  // namespace quillo::native
