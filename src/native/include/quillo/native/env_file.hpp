#pragma once
// The platform environment file: "secret.env" in the folder "tarmo" at the root of the file
// system, UTF-8 key=value lines.
//
// Error texts name line numbers, never a line's content: the file holds the platform's bearer
// token, and the texts end up in replies and logs.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillo::native {

// On POSIX the root of the home folder path, whatever it is, is "/".
inline constexpr const char* kEnvFilePath = "/tarmo/secret.env";

// The most that is read of the file: a few dozen short lines in practice; a larger file is
// refused ("[Errno 27] File too large: ...") rather than read.
inline constexpr std::size_t kMaxEnvFileBytes = std::size_t{1} << 20;

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Reading or parsing failed; what() is the text to report.
class EnvFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses the bytes of an environment file:
// - the bytes must be valid UTF-8 (a byte-order mark is kept, as part of the first key);
// - "\n", "\r\n" and "\r" end lines, and a last line needs no break;
// - an empty line is skipped (one of spaces or tabs is not empty);
// - each other line is cut at its first "=" into key and value, taken exactly as they are (no
//   trimming, no comments, no quote removal); a line without "=" makes the whole file invalid;
// - a key that occurs again takes the later value and keeps the place of its first occurrence.
EnvPairs parse_env(std::string_view bytes);

// Reads and parses the file at `path`. A failure to open or read it gives a text in the form of
// Python's OSError ("[Errno 21] Is a directory: '/tarmo/secret.env'"). Anything but a regular
// file, or one larger than kMaxEnvFileBytes, is refused without reading, so a pipe or a device at
// the file's place cannot block the caller or feed it without end.
EnvPairs read_env_file(const std::string& path);

}  // namespace quillo::native
