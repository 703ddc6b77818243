#pragma once
// What the two snippet handlers share: the library's root from the settings, the existence test
// of a path, and the reply.

#include <Python.h>

#include <optional>
#include <string>

#include "quillo/binding/binding.hpp"
#include "quillo/native/snippet_library.hpp"

namespace quillo::modules::snippet {

namespace py = pybind11;

// The library's root folder as a path object: `snippets_dir` of the settings that the module's
// `get_settings` gives now (text or a path object).
inline py::object library_root(const char* module) {
  // Looked up on the handler module at each call, as a Python module's global would be.
  py::object settings = binding::import_attr(module, "get_settings")();
  return binding::import_attr("pathlib", "Path")(settings.attr("snippets_dir"));
}

// Whether an entry exists at `path` (a path object), as `Path.exists` answers: a path that cannot
// name a file (a NUL byte, text the file system cannot encode) has none; the native test decides
// the rest with the interpreter lock released, and its other failures raise.
inline bool entry_exists(py::handle path) {
  const std::optional<std::string> encoded = binding::fs_path_if_named(path);
  if (!encoded) return false;
  py::gil_scoped_release release;
  return native::entry_exists(*encoded);
}

// Finishes a snippet reply with its JSON text: the JSON content type and the status set here, the
// length left to the web framework, which counts the body it sends.
inline void finish_reply(py::handle handler, int status, py::handle text) {
  handler.attr("set_header")("Content-Type", "application/json");
  handler.attr("set_status")(status);
  handler.attr("finish")(text);
}

}  // namespace quillo::modules::snippet
