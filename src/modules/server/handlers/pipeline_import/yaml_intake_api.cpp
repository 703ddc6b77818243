// zeb_quillo.server.handlers.pipeline_import.yaml_intake_api: import of a pipeline sent as
// Kubeflow Pipelines YAML, answered as its component list or as a notebook.

#include "intake.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;
namespace pi = quillo::modules::pipeline_import;

PYBIND11_MODULE(yaml_intake_api, m) {
  qb::init_module(m);

  py::object base = qb::import_into(m, "zeb_quillo.server.handlers.pipeline_import.groundwork",
                                    "BasePipelineImportHandler");
  qb::import_into(m, "zeb_quillo_core.misc.models", "ZEBQuilloPipelineModel");
  qb::import_into(m, "zeb_quillo_core.common.utils", "b64encode");

  py::object cls = qb::make_class(
      m, "KfpPipelineImportHandler", py::make_tuple(base),
      "Import of a pipeline in Kubeflow Pipelines YAML, answered as its component list or as a "
      "notebook.");

  qb::add_authenticated_method(cls, "post", [m](py::object self) {
    py::module_ module = m;
    pi::post(module, self, "kfp_yaml", [&module](py::object text) {
      // The core library reads the YAML with the safe loader and bounded aliases.
      return module.attr("ZEBQuilloPipelineModel")
          .attr("from_kfp_yaml")(py::arg("yaml_str") = text);
    });
  });
}
