#include "quillo/native/snippet_library.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "quillo/native/errors.hpp"
#include "quillo/native/files.hpp"
#include "quillo/native/listing.hpp"
#include "quillo/native/paths.hpp"
#include "quillo/native/text.hpp"

namespace quillo::native {
namespace {

// The failures under which Python's Path.exists and Path.is_dir answer "no" instead of raising.
bool means_absent(int error_number) {
  return error_number == ENOENT || error_number == ENOTDIR || error_number == EBADF ||
         error_number == ELOOP;
}

struct Entry {
  std::string name;
  bool folder;  // the listing already says it is a folder (not a link, which is stat'ed)
};

// The entries of the listing `dir` of `folder`, "." and ".." left out, in the host's order of
// names (fs_name_less).
std::vector<Entry> sorted_entries(DIR* dir, const std::string& folder) {
  std::vector<Entry> entries;
  each_entry(dir, folder, [&entries](const dirent& entry) {
    entries.push_back(Entry{entry.d_name, entry.d_type == DT_DIR});
  });
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return fs_name_less(a.name, b.name); });
  return entries;
}

// stat of `name` relative to `dir_fd`, links followed. False where Python would call the entry
// absent; other failures raise.
bool stat_at(int dir_fd, const std::string& name, const std::string& shown, struct stat& st) {
  if (fstatat(dir_fd, name.c_str(), &st, 0) == 0) return true;
  if (means_absent(errno)) return false;
  throw OsError(errno, shown);
}

// Whether the entry is a folder, its link followed, as Path.is_dir answers.
bool is_folder(int dir_fd, const Entry& entry, const std::string& folder) {
  if (entry.folder) return true;
  struct stat st{};
  return stat_at(dir_fd, entry.name, join_path(folder, entry.name), st) && S_ISDIR(st.st_mode);
}

}  // namespace

bool entry_exists(const std::string& path) {
  struct stat st{};
  return stat_at(AT_FDCWD, path, path, st);
}

std::vector<std::string> list_folders(const std::string& folder) {
  const DirHandle dir = open_listing(folder);
  const int fd = dirfd(dir.get());
  std::vector<std::string> folders;
  for (Entry& entry : sorted_entries(dir.get(), folder)) {
    if (is_folder(fd, entry, folder)) folders.push_back(std::move(entry.name));
  }
  return folders;
}

std::vector<SnippetDefinitionFile> read_snippet_definitions(const std::string& category) {
  static const std::string kDefinition = "/snippet.json";
  const DirHandle dir = open_listing(category);
  const int fd = dirfd(dir.get());
  std::vector<SnippetDefinitionFile> out;
  for (Entry& entry : sorted_entries(dir.get(), category)) {
    if (!is_folder(fd, entry, category)) continue;
    const std::string definition = entry.name + kDefinition;
    // Opening is the existence test: it fails for exactly the reasons a stat would call the
    // definition absent, and any other failure (or a folder in its place, which cannot be read)
    // ends the walk.
    const UniqueFd file(openat(fd, definition.c_str(), kReadFlags));
    if (!file.valid()) {
      if (means_absent(errno)) continue;
      throw OsError(errno, join_path(category, definition));
    }
    std::string content =
        read_regular(file.get(), join_path(category, definition), kMaxSnippetFileBytes);
    out.push_back(SnippetDefinitionFile{std::move(entry.name), std::move(content)});
  }
  return out;
}

bool is_plain_component(std::string_view name, bool windows_rules) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  if (windows_rules && name.find_first_of("\\:") != std::string_view::npos) return false;
  return true;
}

}  // namespace quillo::native
