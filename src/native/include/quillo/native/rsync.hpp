#pragma once
// The dataset change lists: the rsync dry run that compares a dataset's working copy with its
// stored copy, the reading of its itemised output, and the version number of a stored copy.
//
// Layout under the server's root folder: "dataset/<name>" is a dataset's stored copy (its
// "latest" entry, or "v1", or the folder itself), "dataset-staged/<name>" its working copy.
// Paths are file-system bytes.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::native {

enum class ChangeKind : std::uint8_t { kAdded, kDeleted, kEdited };

// The changes of one rsync output, in the order of its lines. The paths are stored one after
// another in one buffer, so a long list costs little more than its text.
class ChangeList {
 public:
  struct Entry {
    std::size_t offset;
    std::size_t size;
    ChangeKind kind;
  };

  std::size_t size() const noexcept { return entries_.size(); }
  const Entry& operator[](std::size_t i) const { return entries_[i]; }
  std::string_view path(std::size_t i) const {
    return std::string_view(paths_).substr(entries_[i].offset, entries_[i].size);
  }
  ChangeKind kind(std::size_t i) const { return entries_[i].kind; }

 private:
  friend ChangeList parse_itemized_changes(std::string_view text);
  std::string paths_;
  std::vector<Entry> entries_;
};

// A line whose status can be read neither as skipped, deleted, added nor edited (shorter than
// three characters without a leading "." or "*del").
class UnclassifiedStatus : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// Reads rsync's itemised changes (option -i) from UTF-8 text. Trailing newlines are dropped and
// the rest is cut at each "\n"; each line is cut into fields at runs of white space (the white
// space of Python's str.split(): ASCII blanks and controls 0x1c-0x1f and the Unicode spaces); a
// line without fields is skipped. The first field is the status, the others joined by single
// blanks the path. A status beginning with "." is skipped, one beginning with "*del" is
// deleted, one whose third character is "+" is added, any other is edited; a status that is too
// short for that test raises UnclassifiedStatus.
ChangeList parse_itemized_changes(std::string_view text);

// Whether `name` is a version entry: "v" followed by one or more of the digits 0-9.
bool is_version_name(std::string_view name);

// The largest version number among `names`, as decimal digits without leading zeros ("0" when
// no name is a version entry). Numbers of any length compare by value.
class HighestVersion {
 public:
  void offer(std::string_view name);
  const std::string& digits() const noexcept { return digits_; }

 private:
  std::string digits_ = "0";
};

// The version number of the folder `folder` from the names of its entries, files and folders
// alike. Raises OsError when the folder cannot be listed.
std::string highest_version_in(const std::string& folder);

// The names of the datasets in the folder `folder`: its entries that are folders (a link to a
// folder counts as one) and whose names do not begin with ".", in the order the listing gives.
// Raises OsError when the folder cannot be listed.
std::vector<std::string> list_dataset_folders(const std::string& folder);

// The dry run of dataset `name` under the root folder `base`:
//   rsync -aui --dry-run --delete --exclude=.zeb-quillo-logs --exclude=.ipynb_checkpoints
//         <base>/dataset-staged/<name>/ <stored copy>
// where the stored copy is "<base>/dataset/<name>/" followed by "/latest/" when the stored copy
// holds an entry "latest" (of any kind), else by "/v1/" when it holds "v1", else by nothing.
std::vector<std::string> rsync_command(const std::string& base, const std::string& name);

}  // namespace quillo::native
