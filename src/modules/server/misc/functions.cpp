// zeb_quillo.server.misc.functions: the pipeline diff, the folder size and the platform error
// parser, shared by the pipeline store, the cache handlers and the platform handlers.

#include <Python.h>

#include <cstdint>
#include <string>

#include "models/graph_delta.hpp"
#include "quillo/binding/binding.hpp"
#include "quillo/native/dir_size.hpp"
#include "quillo/native/tarmo_error.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;
namespace gd = quillo::modules::graph_delta;

namespace {

// ---- get_graph_delta_info ---------------------------------------------------------------------

// The update from `prev_dag_info` to `curr_dag_info`: components only in the current pipeline
// are added, only in the previous one deleted, in both but with another map form revised.
// Added and revised follow the current pipeline's order, deleted the previous one's.
py::object get_graph_delta_info(py::object prev_dag_info, py::object curr_dag_info) {
  py::dict previous = gd::records_of(prev_dag_info);
  py::dict current = gd::records_of(curr_dag_info);
  py::object identifier =
      gd::check_text(curr_dag_info.attr("identifier"), gd::kDagUpdateName, "identifier");

  py::dict added;
  py::dict revised;
  py::list deleted;
  gd::diff_records(
      previous, current, [&](py::handle key, py::handle record) { added[key] = record; },
      [&](py::handle key, py::handle record) { revised[key] = record; },
      [&](py::handle key) { deleted.append(key); });
  py::object update =
      py::cast(gd::ComponentUpdate{std::move(added), std::move(revised), std::move(deleted)});
  return py::cast(gd::DagUpdate{std::move(identifier), std::move(update)});
}

// ---- get_dir_size -----------------------------------------------------------------------------

py::int_ get_dir_size(py::object path) {
  qb::require_text(path, "path");
  const std::string native_path = qb::fs_path(path);
  std::uint64_t total = 0;
  {
    py::gil_scoped_release release;
    total = quillo::native::dir_size(native_path);
  }
  return py::int_(total);
}

// ---- parse_tarmo_exception --------------------------------------------------------------------

py::tuple parse_tarmo_exception(py::object error_str) {
  qb::require_text(error_str, "error_str");
  const Py_ssize_t length = PyUnicode_GetLength(error_str.ptr());
  Py_UCS4* code_points = PyUnicode_AsUCS4Copy(error_str.ptr());
  if (code_points == nullptr) throw py::error_already_set();
  std::u32string text(static_cast<std::size_t>(length), U'\0');
  for (Py_ssize_t i = 0; i < length; ++i) text[i] = static_cast<char32_t>(code_points[i]);
  PyMem_Free(code_points);

  const auto parts = quillo::native::scan_tarmo_error(text);
  py::object http_status = qb::import_attr("http", "HTTPStatus");
  const auto whole_text = [&] {
    return py::make_tuple(http_status.attr("INTERNAL_SERVER_ERROR"), error_str);
  };
  if (!parts.status_digits || !parts.body) return whole_text();

  const auto cut = [&](const quillo::native::TextSpan& span) {
    PyObject* piece = PyUnicode_Substring(error_str.ptr(), static_cast<Py_ssize_t>(span.begin),
                                          static_cast<Py_ssize_t>(span.end));
    if (piece == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(piece);
  };
  py::object number;
  py::object body;
  try {
    // Python's own int(): any Unicode decimal digits, and its limit on the digits of a number.
    number = qb::import_attr("builtins", "int")(cut(*parts.status_digits));
    body = qb::import_attr("builtins", "str")(cut(*parts.body));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return whole_text();
  }
  // Not guarded: a number outside the standard list is a ValueError for the caller.
  return py::make_tuple(http_status(number), body);
}

}  // namespace

PYBIND11_MODULE(functions, m) {
  qb::init_module(m);
  m.doc() = "The pipeline diff, the folder size and the platform error parser.";
  // Registers the update records, which the diff builds directly.
  py::module_::import("zeb_quillo.server.misc.models.graph_delta");
  gd::core();

  m.def("get_graph_delta_info", &get_graph_delta_info, py::arg("prev_dag_info"),
        py::arg("curr_dag_info"),
        "The ZEBQuilloDagUpdateModel of the change from `prev_dag_info` to `curr_dag_info`, "
        "identified by the current pipeline's identifier.");
  m.def("get_dir_size", &get_dir_size, py::arg("path"),
        "Total size in bytes of every file below the folder `path` (a str), at any depth; a "
        "link counts as its target.");
  m.def("parse_tarmo_exception", &parse_tarmo_exception, py::arg("error_str"),
        "The HTTP status and reply text found in the text of a platform client error, or 500 "
        "and the whole text.");
}
