#include "quillo/native/errors.hpp"

#include <cstring>

namespace quillo::native {

OsError::OsError(int error_number, std::string path)
    : std::runtime_error(std::string(std::strerror(error_number)) + ": '" + path + "'"),
      error_number_(error_number),
      path_(std::move(path)) {}

}  // namespace quillo::native
