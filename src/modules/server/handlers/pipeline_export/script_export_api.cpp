// zeb_quillo.server.handlers.pipeline_export.script_export_api: download of a kernel's pipeline
// as a Python script, written by the core library's pipeline model.

#include <Python.h>

#include "quillo/binding/binding.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;

namespace {

py::tuple failure(const py::object& text) { return py::make_tuple(text, "error"); }

// Python honours a coding declaration on a script's first two lines, and one on the first line
// wins. The download therefore always opens with a UTF-8 declaration: the core library writes it
// itself; a script that does not begin with it gets it put in front, so no text of the pipeline
// (a name on a comment line) can change how the script is decoded.
constexpr const char* kCodingLine = "# -*- coding: utf-8 -*-\n";

py::str declared_utf8(const py::str& script) {
  if (py::bool_(script.attr("startswith")(kCodingLine))) return script;
  return qb::concat({py::str(kCodingLine), script});
}

}  // namespace

PYBIND11_MODULE(script_export_api, m) {
  qb::init_module(m);

  py::object base = qb::import_into(m, "zeb_quillo.server.handlers.pipeline_export.groundwork",
                                    "BasePipelineExportHandler");
  qb::import_into(m, "zeb_quillo.server.handlers.graph_sync_api", "dag_cabinet");
  qb::import_into(m, "zeb_quillo_core.misc.models", "ZEBQuilloPipelineModel");

  py::object cls = qb::make_class(m, "PyPipelineExportHandler", py::make_tuple(base),
                                  "Download of a kernel's pipeline as a Python script.");

  qb::add_method(
      cls, "_get_pipeline",
      [m](py::object, py::object kernel_id, py::object, py::object) -> py::tuple {
        // The base made sure that the store holds the kernel; the whole pipeline is exported,
        // whatever cells the request names.
        py::object pipeline = m.attr("dag_cabinet")[kernel_id];
        if (!py::bool_(pipeline.attr("graph").attr("components"))) {
          return failure(py::str("There are no components in this pipeline."));
        }
        try {
          py::object script = pipeline.attr("to_python_code")();
          qb::require_text(script, "the result of to_python_code");
          return py::make_tuple(declared_utf8(py::reinterpret_borrow<py::str>(script)), "py");
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_Exception)) throw;
          return failure(py::str(e.value()));
        } catch (const py::type_error& e) {
          return failure(py::str(e.what()));
        }
      },
      py::arg("kernel_id"), py::arg("cell_ids"), py::arg("ipynb_name"));
  qb::update_abstract_methods(cls);
}
