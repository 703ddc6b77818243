// zeb_quillo.server.handlers.snippet.recipe_render_api: renders one snippet's Jinja2 template
// with the caller's values.

#include <Python.h>

#include <string>

#include "library.hpp"
#include "quillo/binding/binding.hpp"
#include "quillo/native/files.hpp"
#include "quillo/native/snippet_library.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;
namespace qn = quillo::native;
namespace snippet = quillo::modules::snippet;

namespace {

constexpr const char* kModule = "zeb_quillo.server.handlers.snippet.recipe_render_api";
constexpr const char* kNotFound = "Snippet template not found.";

// The module's own attribute `name`, looked up at each call, as a Python module's global would be
// (so replacing it on the module takes effect).
py::object global(const char* name) { return qb::import_attr(kModule, name); }

// Whether a name sent for a category or a snippet names one entry of its folder and nothing else
// (not the folder itself, its parent, or a path that leads elsewhere), so that no request reaches
// a file outside the library. A NUL is refused here too, with the same answer as any bad name.
bool is_plain_name(py::handle name) {
  return qn::is_plain_component(qb::utf8_bytes_with_surrogates(name), qn::kWindowsPathRules);
}

void post(py::object self) {
  int status = 200;
  py::object result;
  std::string message;
  try {
    // Python's json decodes the bytes: UTF-8, UTF-16 or UTF-32 as their byte-order mark or the
    // zero bytes at the start tell, a UTF-8 byte-order mark dropped.
    py::object data = qb::import_attr("json", "loads")(self.attr("request").attr("body"));
    if (!PyDict_Check(data.ptr())) {
      throw py::type_error("SnippetCodeRequestModel() argument after ** must be a mapping, not " +
                           qb::type_name(data));
    }
    py::object request =
        global("SnippetCodeRequestModel")(**py::reinterpret_borrow<py::dict>(data));
    py::object root = snippet::library_root(kModule);
    py::object category = request.attr("category");
    py::object snippet_id = request.attr("snippet_id");
    py::object template_file;
    if (is_plain_name(category) && is_plain_name(snippet_id)) {
      template_file = root.attr("joinpath")(category, snippet_id, "snippet.jinja");
    }
    if (!template_file || !snippet::entry_exists(template_file)) {
      status = 404;
      message = kNotFound;
    } else {
      py::object code = self.attr("_render_template")(template_file, request.attr("parameters"));
      result = global("SnippetCodeResponseModel")(py::arg("code") = code).attr("model_dump")();
    }
  } catch (py::error_already_set& e) {
    if (e.matches(qb::import_attr("json", "JSONDecodeError"))) {
      status = 400;
      message = "Invalid JSON request body.";
    } else if (e.matches(PyExc_ValueError)) {
      // A validation or decoding error, or a value error of a template expression: its own text.
      status = 400;
      message = py::str(e.value()).cast<std::string>();
    } else if (e.matches(PyExc_Exception)) {
      status = 500;
      message = "Failed to generate snippet code.";
    } else {
      throw;
    }
  } catch (const py::value_error& e) {
    status = 400;
    message = e.what();
  } catch (const std::exception&) {
    status = 500;
    message = "Failed to generate snippet code.";
  }
  if (status != 200) result = qb::message_map(message);
  snippet::finish_reply(self, status, qb::json_str(result));
}

py::object render_template(py::object template_file, py::object parameters) {
  const std::string encoded = qb::fs_path(template_file);
  std::string bytes;
  {
    py::gil_scoped_release release;
    // A regular file of at most kMaxSnippetFileBytes; anything else cannot be read (500).
    bytes = qn::read_regular_file(encoded, qn::kMaxSnippetFileBytes);
  }
  py::str text = qb::utf8_text(bytes);
  // Read as text: carriage-return line ends, alone or before a line feed, become line feeds.
  if (bytes.find('\r') != std::string::npos) {
    text = text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
  }
  // Jinja2's defaults: no environment or loader of our own, undefined renders empty, no
  // autoescape, the final newline dropped. The values go in as one map, so a parameter of any
  // name (even "self") is a template variable like the others.
  py::object tmpl = qb::import_attr("jinja2", "Template")(text);
  return tmpl.attr("render")(parameters);
}

}  // namespace

PYBIND11_MODULE(recipe_render_api, m) {
  qb::init_module(m);
  py::options options;
  options.disable_function_signatures();

  // Names this module takes from elsewhere, as `from ... import ...` makes them its own: looked
  // up here at every request.
  qb::import_into(m, "zeb_quillo.server.misc.settings", "get_settings");
  for (const char* name : {"SnippetCodeRequestModel", "SnippetCodeResponseModel"}) {
    qb::import_into(m, "zeb_quillo.server.misc.models.recipe_schema", name);
  }

  py::object cls =
      qb::make_class(m, "SnippetGenerateHandler",
                     py::make_tuple(qb::import_attr("jupyter_server.base.handlers", "APIHandler")),
                     "Handler for generating snippet code.");
  qb::add_authenticated_method(cls, "post", &post,
                               "Generate snippet code from template with parameters.");
  qb::add_static_method(cls, "_render_template", &render_template, py::arg("template_file"),
                        py::arg("parameters"), "Render Jinja2 template with parameters.");
}
