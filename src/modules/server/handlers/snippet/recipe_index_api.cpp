// zeb_quillo.server.handlers.snippet.recipe_index_api: the listing of the code-snippet library,
// every snippet with a valid definition, grouped by category.
//
// The walk, the stats, the sorting and the reading of the definition files are native and run
// with the interpreter lock released; Python's json and the pydantic models get only the texts.

#include <Python.h>

#include <string>
#include <vector>

#include "library.hpp"
#include "quillo/binding/binding.hpp"
#include "quillo/native/snippet_library.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;
namespace qn = quillo::native;
namespace snippet = quillo::modules::snippet;

namespace {

constexpr const char* kModule = "zeb_quillo.server.handlers.snippet.recipe_index_api";

// The module's own attribute `name`, looked up at each call, as a Python module's global would be
// (so replacing it on the module takes effect).
py::object global(const char* name) { return qb::import_attr(kModule, name); }

void get(py::object self) {
  int status = 200;
  py::object text;
  {
    // The listing builds tens of thousands of models, maps and lists that hold no cycles and are
    // freed by their reference counts once the reply text exists.
    qb::PausedCollector paused;
    py::object result;  // freed before the collector resumes
    try {
      py::object root = snippet::library_root(kModule);
      py::object response = global("SnippetListResponseModel");
      py::object categories = snippet::entry_exists(root) ? self.attr("_load_categories")(root)
                                                          : py::object(py::list());
      result = response(py::arg("categories") = categories).attr("model_dump")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      status = 500;
    } catch (const std::exception&) {
      status = 500;
    }
    if (status != 200) {
      // Nothing of a partly built listing and nothing of the error is sent.
      result = qb::message_map("Failed to load snippet list.");
    }
    text = qb::json_str(result);
  }
  snippet::finish_reply(self, status, text);
}

py::list load_categories(py::object self, py::object snippets_dir) {
  py::object root = qb::import_attr("pathlib", "Path")(snippets_dir);
  const std::string encoded = qb::fs_path(root);
  std::vector<std::string> folders;
  {
    py::gil_scoped_release release;
    folders = qn::list_folders(encoded);
  }
  py::object category_model = global("SnippetCategoryModel");
  py::object load_snippets = self.attr("_load_snippets");
  py::list categories;
  for (const std::string& folder : folders) {
    py::str name = qb::fs_text(folder);
    py::object snippets = load_snippets(root.attr("__truediv__")(name), name);
    if (py::len(snippets) == 0) continue;
    categories.append(category_model(py::arg("name") = name, py::arg("snippets") = snippets));
  }
  return categories;
}

py::list load_snippets(py::object category_dir, py::object category_name) {
  const std::string encoded = qb::fs_path(category_dir);
  std::vector<qn::SnippetDefinitionFile> files;
  {
    py::gil_scoped_release release;
    files = qn::read_snippet_definitions(encoded);
  }
  py::object loads = qb::import_attr("json", "loads");
  py::object snippet_model = global("SnippetModel");
  py::tuple no_positional;
  py::list snippets;
  for (const qn::SnippetDefinitionFile& file : files) {
    try {
      py::object data = loads(qb::utf8_text(file.content));
      if (!PyDict_Check(data.ptr())) {
        // The definition is passed as named values, which only a JSON object can give.
        throw py::type_error("SnippetDefinitionModel() argument after ** must be a mapping, not " +
                             qb::type_name(data));
      }
      // The snippet model's display_name, description and parameters are the definition model's
      // fields, so validating the definition's values once as a snippet (with its category and
      // id in place of any keys of those names, which the definition would drop) accepts and
      // refuses exactly what the definition model does, and builds the same snippet.
      py::dict values = py::reinterpret_borrow<py::dict>(data);
      values["category"] = category_name;
      values["snippet_id"] = qb::fs_text(file.snippet_id);
      PyObject* made = PyObject_Call(snippet_model.ptr(), no_positional.ptr(), values.ptr());
      if (made == nullptr) throw py::error_already_set();
      snippets.append(py::reinterpret_steal<py::object>(made));
    } catch (py::error_already_set& e) {
      // Not valid JSON (a byte-order mark included), not UTF-8, or not a valid definition: the
      // snippet is left out. Anything else ends the listing.
      if (e.matches(PyExc_ValueError)) continue;
      throw;
    }
  }
  return snippets;
}

}  // namespace

PYBIND11_MODULE(recipe_index_api, m) {
  qb::init_module(m);
  py::options options;
  options.disable_function_signatures();

  // Names this module takes from elsewhere, as `from ... import ...` makes them its own: looked
  // up here at every request.
  qb::import_into(m, "zeb_quillo.server.misc.settings", "get_settings");
  for (const char* name : {"SnippetCategoryModel", "SnippetDefinitionModel",
                           "SnippetListResponseModel", "SnippetModel"}) {
    qb::import_into(m, "zeb_quillo.server.misc.models.recipe_schema", name);
  }

  py::object cls =
      qb::make_class(m, "SnippetListHandler",
                     py::make_tuple(qb::import_attr("jupyter_server.base.handlers", "APIHandler")),
                     "Handler for listing snippets by category.");
  qb::add_authenticated_method(cls, "get", &get, "Get snippet list grouped by category.");
  qb::add_method(cls, "_load_categories", &load_categories, py::arg("snippets_dir"),
                 "Load all categories and their snippets from the snippets directory.");
  qb::add_static_method(cls, "_load_snippets", &load_snippets, py::arg("category_dir"),
                        py::arg("category_name"), "Load all snippets from a category directory.");
}
