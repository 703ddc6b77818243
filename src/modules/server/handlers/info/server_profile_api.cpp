// zeb_quillo.server.handlers.info.server_profile_api: the facts of the Jupyter server that hosts
// the extension, with the request's own cookies as one text.

#include <Python.h>

#include <exception>

#include "quillo/binding/binding.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;

namespace {

// "name=value" for each cookie in header order, joined with "; "; values in their plain form.
py::str cookie_text(py::handle handler) {
  py::list pieces;
  py::object cookies = handler.attr("cookies");
  for (py::handle name : cookies) {
    py::object cookie = cookies[name];
    pieces.append(py::str(cookie.attr("key")) + py::str("=") + py::str(cookie.attr("value")));
  }
  return py::str("; ").attr("join")(pieces);
}

py::tuple failed() { return py::make_tuple(500, qb::message_map("Failed to get information.")); }

}  // namespace

PYBIND11_MODULE(server_profile_api, m) {
  qb::init_module(m);

  py::object base =
      qb::import_attr("zeb_quillo.server.handlers.info.groundwork", "BaseInfoHandler");
  py::object server_app_info = qb::import_attr("zeb_quillo.server.misc", "JupyterServerAppInfo");

  py::object cls = qb::make_class(
      m, "ServerAppInfoHandler", py::make_tuple(base),
      "Information handler: the running Jupyter server's facts and the request's cookies.");

  qb::add_method(cls, "_get_info", [server_app_info](py::object self) -> py::tuple {
    try {
      py::object result = server_app_info().attr("dict")();
      result["cookie"] = cookie_text(self);
      return py::make_tuple(200, result);
    } catch (py::error_already_set& e) {
      // An interrupt or exit request is not a failure to report.
      if (!e.matches(PyExc_Exception)) throw;
      return failed();
    } catch (const std::exception&) {
      return failed();
    }
  });
}
