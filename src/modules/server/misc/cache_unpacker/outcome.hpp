#pragma once
// What the parts of the unpacking thread share: the module's name, and setting the thread's
// outcome.

#include <pybind11/pybind11.h>

namespace quillo::modules::unpacker {

namespace py = pybind11;

inline constexpr const char* kModule = "zeb_quillo.server.misc.cache_unpacker";

// Sets the unpacking thread's status (an HTTP status number) and error text.
void set_outcome(py::handle self, int status, py::handle message);

}  // namespace quillo::modules::unpacker
