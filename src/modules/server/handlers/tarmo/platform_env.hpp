#pragma once
// The platform environment file as the Tarmo handlers read it: with the interpreter lock
// released, and an absent file told apart from one that cannot be read.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "quillo/native/env_file.hpp"
#include "quillo/native/files.hpp"

namespace quillo::modules {

// The pairs of the platform environment file (quillo::native::kEnvFilePath), or nothing where no
// file is there (native::exists). A file that cannot be read or parsed raises
// quillo::native::EnvFileError, whose text never quotes the file's content.
inline std::optional<native::EnvPairs> read_platform_env() {
  const std::string path = native::kEnvFilePath;
  pybind11::gil_scoped_release release;
  if (!native::exists(path)) return std::nullopt;
  return native::read_env_file(path);
}

}  // namespace quillo::modules
