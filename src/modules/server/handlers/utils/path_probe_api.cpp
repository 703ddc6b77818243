// zeb_quillo.server.handlers.utils.path_probe_api: whether a file or folder exists at a path.

#include "quillo/binding/binding.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;

PYBIND11_MODULE(path_probe_api, m) {
  qb::init_module(m);

  py::object cls = qb::make_class(m, "PathCheckHandler",
                                  py::make_tuple(qb::import_attr("jupyter_server.base.handlers",
                                                                 "APIHandler")),
                                  "API Handler for checking the path exist");

  qb::add_authenticated_method(cls, "get", [](py::object self) {
    py::dict result;
    result["is_exist"] = false;
    // No default: without the argument the framework answers 400 itself.
    py::object path = self.attr("get_query_argument")("path");
    // Tested as given: not normalised, a relative path taken from the process's working folder,
    // a link counted by its target.
    result["is_exist"] = qb::path_exists(path);
    qb::finish_map_with_length(self, py::int_(200), result);
  });
}
