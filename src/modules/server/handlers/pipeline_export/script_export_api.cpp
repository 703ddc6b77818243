// zeb_quillo.server.handlers.pipeline_export.script_export_api: download of a kernel's pipeline
// as a Python script, written by the core library's pipeline model.

#include <Python.h>

#include <optional>
#include <string>

#include "quillo/binding/binding.hpp"
#include "quillo/native/text.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;

namespace {

py::tuple failure(const py::object& text) { return py::make_tuple(text, "error"); }

// Python honours a coding declaration on a script's first two lines. The converter's script is
// handed on as it is, with one exception: where its first lines declare an encoding other than
// UTF-8 (or one Python does not know), the download is still UTF-8, so it would be read as
// something it is not; a UTF-8 declaration goes in before the other one, and the first one wins.
constexpr const char* kCodingLine = "# -*- coding: utf-8 -*-\n";

// Whether an encoding name stands for UTF-8 as Python reads a source: its tokenizer takes
// "utf-8" and "utf-8-..." (any case, "_" for "-") as UTF-8, and looks the others up as codecs.
bool names_utf8(const std::string& name) {
  std::string normal;
  for (std::size_t i = 0; i < name.size() && i < 12; ++i) {
    const char c = name[i];
    const bool upper = c >= 'A' && c <= 'Z';
    normal.push_back(c == '_' ? '-' : upper ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (normal == "utf-8" || normal.starts_with("utf-8-")) return true;
  try {
    py::object codec = qb::import_attr("codecs", "lookup")(py::str(name));
    return py::str(codec.attr("name")).equal(py::str("utf-8"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_LookupError)) throw;
    return false;  // a codec Python does not know: the script would not even compile
  }
}

py::str declared_utf8(const py::str& script) {
  // The script's UTF-8 form, lone surrogates passed through; only its first two lines are read.
  const std::string source = qb::utf8_bytes_with_surrogates(script);
  const std::optional<quillo::native::CodingDeclaration> declared =
      quillo::native::coding_declaration(source);
  if (!declared || names_utf8(declared->name)) return script;
  // The UTF-8 declaration takes the other one's line, which moves down to where Python no longer
  // reads: in front where the other is on line 1, after line 1 where it is on line 2. Python
  // reads line 2 only when line 1 is a comment, so a shebang there stays first and works.
  Py_ssize_t at = 0;  // the characters before that line: each starts with a non-continuation byte
  for (std::size_t i = 0; i < declared->line_at; ++i) {
    if ((static_cast<unsigned char>(source[i]) & 0xC0) != 0x80) ++at;
  }
  const py::object head = script[py::slice(0, at, 1)];
  const py::object tail = script[py::slice(at, static_cast<Py_ssize_t>(py::len(script)), 1)];
  return qb::concat({head, py::str(kCodingLine), tail});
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
