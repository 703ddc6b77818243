// zeb_quillo.server.handlers.cache.cache_purge_api: the cache clear. Empties the cache root, the
// folder that holds every kernel's cache folders, without ever following a link inside it: a new
// empty root takes the old one's place in one step, the imports running then are cancelled, and
// the old tree is removed in the background once they have stopped. A root that cannot be moved (a
// mount point) is emptied where it stands of what it held when the clear was asked; the reply
// waits for that.

#include <Python.h>

#include <memory>
#include <string>

#include "quillo/binding/binding.hpp"
#include "quillo/native/removal.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;
namespace qn = quillo::native;

namespace {

constexpr const char* kModule = "zeb_quillo.server.handlers.cache.cache_purge_api";
constexpr const char* kNotRemoved = "Cache files were not completely removed.";

// How often a clear that empties the cache root in place looks whether that is done.
constexpr double kEmptyingPoll = 0.05;

void reply(py::handle self, const char* message) {
  self.attr("_finish_with_message")(qb::http_status("PARTIAL_CONTENT"), py::str(message));
}

// A clear that empties the cache root in place: answered once the background removal is done.
void answer_when_emptied(py::object self, std::shared_ptr<qn::EmptyingTicket> ticket,
                         py::object done) {
  try {
    if (!ticket->done.load()) {
      qb::import_attr("asyncio", "get_running_loop")().attr("call_later")(
          kEmptyingPoll,
          py::cpp_function([self, ticket, done] { answer_when_emptied(self, ticket, done); }));
      return;
    }
    reply(self, ticket->empty ? "Success" : kNotRemoved);
    done.attr("set_result")(py::none());
  } catch (py::error_already_set& e) {
    if (!done.attr("done")().cast<bool>()) done.attr("set_exception")(e.value());
  }
}

py::object post(py::object self) {
  py::module_ module = py::module_::import(kModule);
  const std::string cache_root = qb::fs_path(
      py::module_::import("os.path").attr("join")(module.attr("APP_TEMP_DIRECTORY"), "pipelines"));

  // Never walked on the event loop: its size is the caches'. A link inside the root is unlinked,
  // never followed, so nothing outside the root is touched; a root that is itself a link is left
  // alone. An error making the new root (something that is no folder in its way) is not caught:
  // the host's own error reply.
  qn::Cleared cleared;
  {
    py::gil_scoped_release release;
    cleared = qn::clear_folder(cache_root);
  }
  if (cleared.how == qn::Cleared::How::kGone) {
    reply(self, "Success");
    return py::none();
  }
  if (cleared.how == qn::Cleared::How::kLink) {
    reply(self, kNotRemoved);
    return py::none();
  }
  py::object done = qb::import_attr("asyncio", "get_running_loop")().attr("create_future")();
  answer_when_emptied(self, cleared.ticket, done);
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
