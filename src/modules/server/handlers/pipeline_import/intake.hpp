#pragma once
// The POST shared by the two pipeline import handlers: read the pipeline text from the JSON
// body, convert it with the core library, and answer the component list ("dag") or the notebook
// text ("ipynb"). The handlers differ only in the body key and the conversion.

#include <Python.h>

#include <exception>
#include <functional>
#include <iterator>
#include <string>

#include "quillo/binding/binding.hpp"

namespace quillo::modules::pipeline_import {

namespace py = pybind11;
namespace qb = quillo::binding;

// Turns the pipeline text into a pipeline model.
using Convert = std::function<py::object(py::object text)>;

// The entries of the component list: the parameters entry when the map has "parameters", then
// one entry per component, each value copied as it is.
inline py::list component_list(py::handle pipeline_dict) {
  // The keys are made once per call, not once per component.
  static constexpr const char* kCopied[] = {"component_id", "component_name", "component_type",
                                            "cell_code", "headercolor"};
  py::str copied[std::size(kCopied)];
  for (std::size_t i = 0; i < std::size(kCopied); ++i) copied[i] = py::str(kCopied[i]);
  py::str parents_key("parents");
  py::str name_key("name");
  py::str parents_name_key("parents_name");
  py::str parameters_key("parameters");

  py::list entries;
  const int has_parameters = PySequence_Contains(pipeline_dict.ptr(), parameters_key.ptr());
  if (has_parameters < 0) throw py::error_already_set();
  if (has_parameters == 1) {
    py::dict entry;
    entry["component_id"] = "";
    entry["component_name"] = "Parameters";
    entry["component_type"] = "PipelineParameters";
    entry["cell_code"] = pipeline_dict[parameters_key];
    entries.append(entry);
  }
  for (py::handle item : py::iter(pipeline_dict["components"])) {
    py::object component = py::reinterpret_borrow<py::object>(item);
    py::dict entry;
    for (const py::str& key : copied) entry[key] = component[key];
    py::list parents_name;
    for (py::handle parent : py::iter(component[parents_key])) {
      parents_name.append(py::reinterpret_borrow<py::object>(parent)[name_key]);
    }
    entry[parents_name_key] = parents_name;
    entries.append(entry);
  }
  return entries;
}

// The notebook as one line of JSON text (Python's json.dumps defaults), Base64-encoded on request.
inline py::object notebook_text(py::module_& m, py::handle converted_pipeline, bool base64) {
  py::object text = qb::import_attr("json", "dumps")(converted_pipeline.attr("to_ipynb")());
  if (!base64) return text;
  py::object encoded = m.attr("b64encode")(text);
  qb::require_text(encoded, "the result of b64encode");
  return encoded;
}

inline void post(py::module_& m, py::object self, const char* text_key, const Convert& convert) {
  py::object status_code = qb::http_status("OK");
  py::dict reply;
  reply["message"] = "Success.";
  reply["result"] = py::none();

  // Neither a body that is not an object nor a pipeline text that is neither text nor null is
  // answered here: the host's own 500 reply.
  py::object data = self.attr("get_json_body")();
  if (!PyDict_Check(data.ptr())) {
    throw py::type_error("the body of the request must be a JSON object, not " +
                         qb::type_name(data));
  }
  py::dict body = py::reinterpret_borrow<py::dict>(data);
  if (!body.contains(text_key)) {
    reply["message"] = qb::missing_body_member(text_key);
    qb::finish_with_result(self, qb::http_status("BAD_REQUEST"), reply);
    return;
  }
  py::object text = body[text_key];
  if (!text.is_none()) qb::require_text(text, text_key);
  py::object import_type = py::str("dag");
  if (body.contains("import_type")) {
    import_type = body["import_type"];
    qb::require_text(import_type, "import_type");
  }
  import_type = import_type.attr("lower")();
  const bool base64 = body.contains("base64_encode") && py::bool_(body["base64_encode"]);

  try {
    py::object converted_pipeline = convert(text);
    if (import_type.equal(py::str("dag"))) {
      py::object pipeline_dict = converted_pipeline.attr("to_zebquillo_dict")();
      qb::require_map(pipeline_dict, "the result of to_zebquillo_dict");
      reply["result"] = component_list(pipeline_dict);
    } else if (import_type.equal(py::str("ipynb"))) {
      reply["result"] = notebook_text(m, converted_pipeline, base64);
    } else {
      throw py::value_error("import_type must be 'dag' or 'ipynb'.");
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    status_code = qb::http_status("INTERNAL_SERVER_ERROR");
    reply["message"] = py::str(e.value());
  } catch (const std::exception& e) {
    status_code = qb::http_status("INTERNAL_SERVER_ERROR");
    reply["message"] = e.what();
  }
  qb::finish_with_result(self, status_code, reply);
}

}  // namespace quillo::modules::pipeline_import
