/*
 * Reads a file of KEY=value lines into pairs kept in first-seen order. read_env_file opens it,
 * requires a regular file, reads it within kMaxEnvFileBytes and hands the bytes to parse_env,
 * which checks UTF-8 before splitting lines. Every failure becomes an EnvFileError, with system
 * errors worded as Python's OSError text.
 */
#include "quillo/native/env_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <unordered_map>

#include "quillo/native/errors.hpp"
#include "quillo/native/files.hpp"
#include "quillo/native/text.hpp"

namespace quillo::native {
namespace {

// Throws unless `bytes` is valid UTF-8; the text names the line of the first bad byte.
void require_utf8(std::string_view bytes) {
  std::size_t line = 1;
  for (std::size_t at = 0; at < bytes.size();) {
    const char c = bytes[at];
    // A "\r\n" pair counts as one line break, at its "\n"; a lone "\r" counts too, matching
    // parse_env's numbering.
    if (c == '\n' || (c == '\r' && (at + 1 == bytes.size() || bytes[at + 1] != '\n'))) ++line;
    const std::size_t length = utf8_sequence(bytes, at);
    if (length == 0) {
      throw EnvFileError("line " + std::to_string(line) + " is not valid UTF-8");
    }
    at += length;
  }
}

}  // namespace

EnvPairs parse_env(std::string_view bytes) {
  require_utf8(bytes);
  EnvPairs pairs;
  std::unordered_map<std::string, std::size_t> place;
  std::size_t line_number = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    ++line_number;
    std::size_t end = bytes.find_first_of("\r\n", at);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = bytes.substr(at);
      at = bytes.size();
    } else {
      line = bytes.substr(at, end - at);
      // Steps over "\r\n" as one break, so "a=1\r\nb=2" is two lines and numbering agrees with
      // require_utf8.
      at = end + ((bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n') ? 2 : 1);
    }
    // Blank lines are skipped but still counted.
    if (line.empty()) continue;
    // The first "=" splits: "A=b=c" gives key "A" and value "b=c", neither trimmed.
    const std::size_t cut = line.find('=');
    if (cut == std::string_view::npos) {
      throw EnvFileError("line " + std::to_string(line_number) +
                         " has no \"=\" between a key and its value");
    }
    std::string key(line.substr(0, cut));
    std::string value(line.substr(cut + 1));
    // A repeated key keeps its first place but takes the last value: "A=1\nB=2\nA=3" gives A=3,
    // B=2.
    auto [found, added] = place.try_emplace(key, pairs.size());
    if (added) {
      pairs.emplace_back(std::move(key), std::move(value));
    } else {
      pairs[found->second].second = std::move(value);
    }
  }
  return pairs;
}

EnvPairs read_env_file(const std::string& path) {
  // Non-blocking open: opening a pipe for reading would otherwise wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) throw EnvFileError(python_os_error_text(errno, path));
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) throw EnvFileError(python_os_error_text(errno, path));
  // A directory is reported with EISDIR text, as Python's open reports it.
  if (S_ISDIR(info.st_mode)) throw EnvFileError(python_os_error_text(EISDIR, path));
  if (!S_ISREG(info.st_mode)) throw EnvFileError("Not a regular file: '" + path + "'");

  std::string bytes;
  try {
    bytes = read_regular(fd.get(), path, kMaxEnvFileBytes);
  } catch (const OsError& e) {
    throw EnvFileError(python_os_error_text(e.error_number(), path));
  }
  return parse_env(bytes);
}

}  // namespace quillo::native
