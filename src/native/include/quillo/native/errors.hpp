#pragma once
// Errors raised by the native core. The core knows nothing of Python; the binding layer turns
// these into the matching Python exceptions.

#include <stdexcept>
#include <string>

namespace quillo::native {

// A failed operating-system call: carries errno and the path it concerned, so the caller can
// raise the same OSError subclass (FileNotFoundError, NotADirectoryError, ...) Python would.
class OsError : public std::runtime_error {
 public:
  OsError(int error_number, std::string path);
  int error_number() const noexcept { return error_number_; }
  const std::string& path() const noexcept { return path_; }

 private:
  int error_number_;
  std::string path_;
};

// The text Python gives an OSError with this errno and path ("[Errno 21] Is a directory: 'x'"),
// for replies that must read as the host's own.
std::string python_os_error_text(int error_number, const std::string& path);

}  // namespace quillo::native
