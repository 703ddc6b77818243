/*
 * Formats native errors: OsError keeps errno and path, and python_os_error_text gives the "[Errno
 * n] message: 'path'" text that Python's OSError shows.
 */
#include "quillo/native/errors.hpp"

#include <cstring>

namespace quillo::native {

OsError::OsError(int error_number, std::string path)
    : std::runtime_error(std::string(std::strerror(error_number)) + ": '" + path + "'"),
      error_number_(error_number),
      path_(std::move(path)) {}

std::string python_os_error_text(int error_number, const std::string& path) {
  return "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number) + ": '" +
         path + "'";
}

}  // namespace quillo::native
