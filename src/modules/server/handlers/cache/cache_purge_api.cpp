// zeb_quillo.server.handlers.cache.cache_purge_api: the cache clear. Empties the cache root, the
// folder that holds every kernel's cache folders, without ever following a link inside it: the
// root is moved aside and made again at once, and the old tree is removed in the background once
// the imports that were writing into it have stopped.

#include <Python.h>

#include <string>

#include "quillo/binding/binding.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;

namespace {

constexpr const char* kModule = "zeb_quillo.server.handlers.cache.cache_purge_api";
constexpr const char* kUnpacker = "zeb_quillo.server.misc.cache_unpacker";
constexpr const char* kNotRemoved = "Cache files were not completely removed.";

// How often a clear that empties the cache root in place looks whether that is done.
constexpr double kEmptyingPoll = 0.05;

void reply(py::handle self, const char* message) {
  self.attr("_finish_with_message")(qb::http_status("PARTIAL_CONTENT"), py::str(message));
}

// A clear that empties the cache root in place: answered once the background removal is done.
void answer_when_emptied(py::object self, py::object ticket, py::object done) {
  try {
    if (!ticket.attr("done").cast<bool>()) {
      qb::import_attr("asyncio", "get_running_loop")().attr("call_later")(
          kEmptyingPoll,
          py::cpp_function([self, ticket, done] { answer_when_emptied(self, ticket, done); }));
      return;
    }
    reply(self, ticket.attr("empty").cast<bool>() ? "Success" : kNotRemoved);
    done.attr("set_result")(py::none());
  } catch (py::error_already_set& e) {
    if (!done.attr("done")().cast<bool>()) done.attr("set_exception")(e.value());
  }
}

py::object post(py::object self) {
  py::module_ module = py::module_::import(kModule);
  py::object cache_root =
      py::module_::import("os.path").attr("join")(module.attr("APP_TEMP_DIRECTORY"), "pipelines");

  // The root is moved aside and removed in the background, never on the event loop: its size is
  // the caches'. A link inside it is unlinked, never followed, so nothing outside the root is
  // touched; a root that is itself a link is left alone.
  py::object outcome = py::module_::import(kUnpacker).attr("_clear_cache_root")(cache_root);
  if (outcome.is_none()) {
    // Not caught: the host's own error reply.
    qb::import_attr("os", "makedirs")(cache_root);
    reply(self, "Success");
    return py::none();
  }
  if (PyBool_Check(outcome.ptr())) {
    reply(self, kNotRemoved);
    return py::none();
  }
  // It cannot be moved (a mount point): it is emptied where it is, and the reply waits for that.
  py::object done = qb::import_attr("asyncio", "get_running_loop")().attr("create_future")();
  answer_when_emptied(self, outcome, done);
  return done;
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
