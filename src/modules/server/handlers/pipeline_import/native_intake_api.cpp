// zeb_quillo.server.handlers.pipeline_import.native_intake_api: import of a pipeline sent in the
// product's own JSON format (a JSON string holding the pipeline's JSON text), answered as its
// component list or as a notebook.

#include "intake.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;
namespace pi = quillo::modules::pipeline_import;

PYBIND11_MODULE(native_intake_api, m) {
  qb::init_module(m);

  py::object base = qb::import_into(m, "zeb_quillo.server.handlers.pipeline_import.groundwork",
                                    "BasePipelineImportHandler");
  qb::import_into(m, "zeb_quillo_core.misc.models", "ZEBQuilloPipelineModel");
  qb::import_into(m, "zeb_quillo_core.common.utils", "b64encode");
  py::object json_loads = qb::import_attr("json", "loads");

  py::object cls = qb::make_class(
      m, "ZEBQuilloPipelineImportHandler", py::make_tuple(base),
      "Import of a pipeline in the product JSON format, answered as its component list or as a "
      "notebook.");

  qb::add_authenticated_method(cls, "post", [m, json_loads](py::object self) {
    py::module_ module = m;
    pi::post(module, self, "pipeline", [&module, &json_loads](py::object text) {
      // Python's own parser, so its error texts reach the reply as they are.
      return module.attr("ZEBQuilloPipelineModel").attr("from_zebquillo_dict")(json_loads(text));
    });
  });
}
