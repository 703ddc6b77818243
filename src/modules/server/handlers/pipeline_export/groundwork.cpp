// zeb_quillo.server.handlers.pipeline_export.groundwork: the abstract handler behind every
// pipeline export download. Its GET reads the kernel id and the notebook path from the query,
// checks that the pipeline store holds a pipeline for the kernel, asks the concrete exporter
// (`_get_pipeline`) for the file's contents and type, and sends them as a download named after
// the notebook, or a JSON error reply.

#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

#include "quillo/binding/binding.hpp"
#include "quillo/native/file_names.hpp"
#include "quillo/native/text.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;

namespace {

// `first, second = value`, with Python's own errors for a value that is not two items.
std::pair<py::object, py::object> unpack_pair(py::handle value) {
  py::object items[2];
  std::size_t count = 0;
  for (py::handle item : py::iter(value)) {
    if (count == 2) throw py::value_error("too many values to unpack (expected 2)");
    items[count++] = py::reinterpret_borrow<py::object>(item);
  }
  if (count < 2) {
    throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(count) +
                          ")");
  }
  return {items[0], items[1]};
}

}  // namespace

PYBIND11_MODULE(groundwork, m) {
  qb::init_module(m);

  py::object api_handler = qb::import_attr("jupyter_server.base.handlers", "APIHandler");
  py::object abc = qb::import_attr("abc", "ABC");
  // Looked up on this module at each request, as names taken by import are.
  qb::import_into(m, "zeb_quillo.server.handlers.graph_sync_api", "dag_cabinet");
  qb::import_into(m, "zeb_quillo.server.misc", "JupyterServerAppInfo");
  py::object missing_argument = qb::import_attr("tornado.web", "MissingArgumentError");
  py::object path_join = qb::import_attr("os.path", "join");

  py::object cls = qb::make_class(
      m, "BasePipelineExportHandler", py::make_tuple(api_handler, abc),
      "Download of a kernel's pipeline in a file format; subclasses supply `_get_pipeline`, "
      "which gives the file's contents and its type (or an error text and \"error\").");

  qb::add_method(
      cls, "_finish_with_message",
      [](py::object self, py::object status_code, py::object message) {
        qb::finish_map_with_length(self, py::int_(status_code), qb::message_map(message));
      },
      py::arg("status_code"), py::arg("message"));

  qb::add_abstract_method(
      cls, "_get_pipeline", [](py::object, py::object, py::object, py::object) {},
      py::arg("kernel_id"), py::arg("cell_ids"), py::arg("ipynb_name"));

  qb::add_authenticated_method(cls, "get", [m, missing_argument, path_join](py::object self) {
    py::object kernel_id;
    py::object cell_ids;
    py::object ipynb_name;
    try {
      kernel_id = self.attr("get_query_argument")("kernel_id");
      cell_ids = self.attr("get_query_arguments")("cell_id");
      ipynb_name = self.attr("get_query_argument")("ipynb_name");
    } catch (py::error_already_set& e) {
      if (!e.matches(missing_argument)) throw;
      py::str name(e.value().attr("arg_name"));
      self.attr("_finish_with_message")(
          qb::http_status("BAD_REQUEST"),
          name + py::str(" is required in the parameters of the query."));
      return;
    }

    // Read in place: the store is never copied.
    py::object dag_cabinet = m.attr("dag_cabinet");
    if (PySequence_Contains(dag_cabinet.ptr(), kernel_id.ptr()) != 1) {
      if (PyErr_Occurred()) throw py::error_already_set();
      self.attr("_finish_with_message")(
          qb::http_status("BAD_REQUEST"),
          py::str("kernel_id ") + py::str(kernel_id) + py::str(" is not valid."));
      return;
    }

    py::object root_dir = m.attr("JupyterServerAppInfo")().attr("root_dir");
    ipynb_name = path_join(root_dir, ipynb_name);

    auto [contents, type] = unpack_pair(
        self.attr("_get_pipeline")(py::arg("kernel_id") = kernel_id, py::arg("cell_ids") = cell_ids,
                                   py::arg("ipynb_name") = ipynb_name));
    qb::require_text(type, "the type of the exported pipeline");
    if (py::str(type.attr("lower")()).equal(py::str("error"))) {
      self.attr("_finish_with_message")(qb::http_status("INTERNAL_SERVER_ERROR"), contents);
      return;
    }
    qb::require_text(contents, "the exported pipeline");
    const std::string_view body = qb::utf8_view(contents);

    const std::string stem(quillo::native::path_stem(qb::utf8_view(ipynb_name)));
    const std::string disposition = "attachment; filename=" + quillo::native::percent_encode(stem) +
                                    "." + std::string(qb::utf8_view(type));
    self.attr("set_header")("Content-Type", "application/octet-stream");
    self.attr("set_header")("Content-Disposition", disposition);
    self.attr("set_header")("Content-Length", body.size());
    self.attr("set_status")(200);
    // The host's API finish would put its JSON content type in place of the download's.
    self.attr("finish")(py::bytes(body.data(), body.size()),
                        py::arg("set_content_type") = "application/octet-stream");
  });
}
