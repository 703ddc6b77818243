#pragma once
// The code-snippet library on disk: category folders holding snippet folders, each with a
// definition "snippet.json" and a template "snippet.jinja".
//
// Paths and names are file-system bytes. Entries are judged by what they resolve to (a link to a
// folder is a folder), and names are listed in the order the Python host sorts its paths on this
// system: by the code points of the names as it decodes them (UTF-8, each byte that is not part
// of a valid sequence as U+DC80 plus the byte; fs_name_less of text.hpp).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::native {

// The largest definition or template read: 16 MiB. Only regular files (links count as what they
// point to) of at most this size are read; anything else is a file that cannot be read.
inline constexpr std::size_t kMaxSnippetFileBytes = std::size_t{16} << 20;

// Whether an entry exists at `path`, its links followed, judged as the Python host's
// `Path.exists` judges it: a missing entry, a path through something that is not a folder, a
// dangling link or a link loop are absent; any other failure (a folder that may not be
// searched) raises OsError.
bool entry_exists(const std::string& path);

// The names of the folders directly inside `folder`, in listing order. A folder that cannot be
// read, or an entry whose kind cannot be determined other than for the reasons entry_exists
// calls absent, raises OsError.
std::vector<std::string> list_folders(const std::string& folder);

struct SnippetDefinitionFile {
  std::string snippet_id;  // the snippet folder's name
  std::string content;     // the bytes of its "snippet.json"
};

// The snippet folders directly inside the category folder `category` that hold an entry
// "snippet.json", in listing order, each with that file's bytes. A folder without one is left
// out. A definition that exists but cannot be opened or read (it vanished after the test, it is
// not a regular file, such as a folder, a pipe or a device, or it is larger than
// kMaxSnippetFileBytes) raises OsError, as does a category folder that cannot be read. Nothing
// is cached.
std::vector<SnippetDefinitionFile> read_snippet_definitions(const std::string& category);

// Whether `name` (UTF-8) names one plain entry of a folder, never the folder itself, its parent
// or a path elsewhere: not empty, no "/" and no NUL, neither "." nor "..". With `windows_rules`
// also no "\" and no ":" (which would name a drive).
bool is_plain_component(std::string_view name, bool windows_rules);

// The rules of the system this is built for.
#ifdef _WIN32
inline constexpr bool kWindowsPathRules = true;
#else
inline constexpr bool kWindowsPathRules = false;
#endif

}  // namespace quillo::native
