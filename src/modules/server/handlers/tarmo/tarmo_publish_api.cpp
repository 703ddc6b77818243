// zeb_quillo.server.handlers.tarmo.tarmo_publish_api: download of a kernel's pipeline as
// Kubeflow Pipelines YAML prepared for the Tarmo platform. The core library writes the YAML for
// a Python image of the running version; this exporter records the pipeline's packages in the
// annotation "python_packages" and makes the notebook's folder the working folder of every
// container step, then writes the document out again with PyYAML's defaults.

#include <Python.h>

#include <exception>
#include <string>

#include "quillo/binding/binding.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;

namespace {

py::tuple failure(const py::object& text) { return py::make_tuple(text, "error"); }

// `key in container`, with Python's own meaning and errors.
bool contains(py::handle container, const char* key) {
  const int found = PySequence_Contains(container.ptr(), py::str(key).ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

// container[key], set to an empty map first when the key is missing.
py::object child_map(py::handle container, const char* key) {
  if (!contains(container, key)) container[key] = py::dict();
  return container[key];
}

}  // namespace

PYBIND11_MODULE(tarmo_publish_api, m) {
  qb::init_module(m);

  py::object base = qb::import_into(m, "zeb_quillo.server.handlers.pipeline_export.groundwork",
                                    "BasePipelineExportHandler");
  qb::import_into(m, "zeb_quillo.server.handlers.graph_sync_api", "dag_cabinet");
  qb::import_into(m, "zeb_quillo_core.common.utils", "get_python_version");
  qb::import_into(m, "zeb_quillo_core.misc.models", "ZEBQuilloPipelineModel");

  // The YAML is read with the safe loader, never one that builds Python objects from tags: the C
  // one where PyYAML has it, the pure one otherwise; both give the same tree.
  py::module_ yaml = py::module_::import("yaml");
  m.attr("PyYaml") = yaml;
  m.attr("YamlLoader") =
      py::hasattr(yaml, "CSafeLoader") ? yaml.attr("CSafeLoader") : yaml.attr("SafeLoader");

  py::object json_dumps = qb::import_attr("json", "dumps");
  py::object dirname = qb::import_attr("os.path", "dirname");

  py::object cls = qb::make_class(
      m, "ZEBTarmoPipelineExportHandler", py::make_tuple(base),
      "Download of a kernel's pipeline as Kubeflow Pipelines YAML for the Tarmo platform.");

  qb::add_method(
      cls, "_get_pipeline",
      [m, json_dumps, dirname](py::object, py::object kernel_id, py::object,
                               py::object ipynb_name) -> py::tuple {
        py::str docker_image = py::str("python:") + py::str(m.attr("get_python_version")());
        // The base joined the notebook's path to the server's root folder, so this is the
        // notebook's absolute folder.
        py::object ipynb_workdir = dirname(ipynb_name);
        py::object pipeline = m.attr("dag_cabinet")[kernel_id];
        if (!py::bool_(pipeline.attr("graph").attr("components"))) {
          return failure(py::str("There are no components in this pipeline."));
        }
        try {
          py::object text = pipeline.attr("to_kfp_yaml")(py::arg("docker_image") = docker_image);
          qb::require_text(text, "the result of to_kfp_yaml");
          py::object py_yaml = m.attr("PyYaml");
          py::object document =
              py_yaml.attr("load")(text, py::arg("Loader") = m.attr("YamlLoader"));
          qb::require_map(document, "the Kubeflow Pipelines document");

          py::object annotations = child_map(child_map(document, "metadata"), "annotations");
          annotations["python_packages"] = json_dumps(pipeline.attr("python_requirements"));

          for (py::handle tmpl : document["spec"]["templates"]) {
            if (contains(tmpl, "container")) {
              py::object container = py::reinterpret_borrow<py::object>(tmpl)["container"];
              container["workingDir"] = ipynb_workdir;
            }
          }
          return py::make_tuple(py_yaml.attr("dump")(document), "yaml");
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_Exception)) throw;
          return failure(py::str(e.value()));
        } catch (const std::exception& e) {
          return failure(py::str(e.what()));
        }
      },
      py::arg("kernel_id"), py::arg("cell_ids"), py::arg("ipynb_name"));
  qb::update_abstract_methods(cls);
}
