// zeb_quillo.server.handlers.cache.cache_purge_api: the cache clear. Empties the cache root, the
// folder that holds every kernel's cache folders, without ever following a link inside it.

#include <Python.h>

#include <string>

#include "quillo/binding/binding.hpp"
#include "quillo/native/tree.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;

namespace {

constexpr const char* kModule = "zeb_quillo.server.handlers.cache.cache_purge_api";

void post(py::object self) {
  py::module_ module = py::module_::import(kModule);
  py::object os_path = py::module_::import("os.path");
  py::object cache_root = os_path.attr("join")(module.attr("APP_TEMP_DIRECTORY"), "pipelines");
  std::string message = "Success";

  // Every error of the removal is ignored; what could not be removed shows below. A link
  // inside the root is unlinked, never followed, so nothing outside the root is touched.
  const std::string root = qb::fs_path(cache_root);
  {
    py::gil_scoped_release release;
    quillo::native::remove_tree(root);
  }
  if (os_path.attr("exists")(cache_root).cast<bool>()) {
    message = "Cache files were not completely removed.";
  } else {
    // Not caught: the host's own error reply.
    qb::import_attr("os", "makedirs")(cache_root);
  }
  self.attr("_finish_with_message")(qb::http_status("PARTIAL_CONTENT"), message);
}

}  // namespace

PYBIND11_MODULE(cache_purge_api, m) {
  qb::init_module(m);
  py::object api_handler = qb::import_attr("jupyter_server.base.handlers", "APIHandler");
  // Taken from the core library as `from ... import` gives it: looked up here at each call.
  qb::import_into(m, "zeb_quillo_core.common.utils", "APP_TEMP_DIRECTORY");

  py::object cls = qb::make_class(m, "ClearCacheDirHandler", py::make_tuple(api_handler),
                                  "Clear all cache files in cache directory.");
  qb::add_method(
      cls, "_finish_with_message",
      [](py::object self, py::object status_code, py::object message) {
        qb::finish_map(self, status_code, qb::message_map(message));
      },
      py::arg("status_code"), py::arg("message"));
  qb::add_authenticated_method(cls, "post", &post);
}
