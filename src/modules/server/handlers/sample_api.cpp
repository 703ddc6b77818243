// zeb_quillo.server.handlers.sample_api: a sample endpoint that always gives the same text.

#include "quillo/binding/binding.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;

PYBIND11_MODULE(sample_api, m) {
  qb::init_module(m);

  py::object cls = qb::make_class(
      m, "ExampleHandler",
      py::make_tuple(qb::import_attr("jupyter_server.base.handlers", "APIHandler")),
      "Sample endpoint: answers every GET with the same short JSON text.");

  // Registered through the authenticated wrapper; the reply never depends on the request, since
  // each GET builds the same map with one "data" key.
  qb::add_authenticated_method(cls, "get", [](py::object self) {
    py::dict result;
    result["data"] = "This is '/zeb-orvel/get_example' endpoint!";
    // The map is turned into JSON text before finishing, so the body sent is that text rather than
    // the map object itself.
    self.attr("finish")(qb::json_str(result));
  });
}
