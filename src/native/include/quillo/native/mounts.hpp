#pragma once
// What the dataset mount needs to know of mounts: which mounts this process sees, and how rclone
// takes a header in its header-list settings.

#include <string>
#include <vector>

namespace quillo::native {

// One mount of a mountinfo text (proc(5)): its mount point (octal escapes such as "\040"
// decoded) and its file-system type.
struct MountEntry {
  std::string mount_point;
  std::string fs_type;
};

// The mounts listed in the text of a mountinfo file, in its order; lines that do not have the
// file's shape are skipped.
std::vector<MountEntry> parse_mountinfo(const std::string& text);

// The file-system type of the last mount at `path` (file-system bytes) that this process sees in
// /proc/self/mountinfo, or the empty text when nothing is mounted there (or the file cannot be
// read). The path's parent folder is resolved through links, as the kernel lists mount points;
// its last component is taken as it is, so a mount whose server has gone (where examining the
// path itself fails) is still found.
std::string mounted_fs_type(const std::string& path);

// One header in rclone's header-list form (a comma-separated list read as CSV): the name and
// the value each in quotation marks, a quotation mark inside doubled. A value holding a comma or
// a quotation mark stays one value; in the plain "Name,value" form it would not.
std::string rclone_header_entry(const std::string& name, const std::string& value);

}  // namespace quillo::native
