#include "quillo/native/mounts.hpp"

#include <sstream>

#include "quillo/native/errors.hpp"
#include "quillo/native/files.hpp"
#include "quillo/native/paths.hpp"

namespace quillo::native {
namespace {

// A field of mountinfo with its "\ooo" escapes decoded.
std::string unescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(const std::string& text) {
  // Fields: id, parent id, major:minor, root, mount point, options, optional fields..., "-",
  // file-system type, source, super options.
  std::vector<MountEntry> mounts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> parts;
    std::string field;
    while (fields >> field) parts.push_back(field);
    if (parts.size() < 7) continue;
    std::size_t separator = 6;
    while (separator < parts.size() && parts[separator] != "-") ++separator;
    if (separator + 1 >= parts.size()) continue;
    mounts.push_back({unescape(parts[4]), unescape(parts[separator + 1])});
  }
  return mounts;
}

std::string mounted_fs_type(const std::string& path) {
  std::string text;
  try {
    text = read_file("/proc/self/mountinfo");
  } catch (const OsError&) {
    return {};
  }
  // The path as the kernel lists it: the parent resolved, the last component kept.
  const std::string wanted = resolve_parents(path).value_or(path);
  std::string fs_type;
  for (const auto& mount : parse_mountinfo(text)) {
    if (mount.mount_point == wanted) fs_type = mount.fs_type;  // the last one is on top
  }
  return fs_type;
}

std::string rclone_header_entry(const std::string& name, const std::string& value) {
  return quoted(name) + "," + quoted(value);
}

}  // namespace quillo::native
