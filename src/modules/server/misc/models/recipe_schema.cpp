// zeb_quillo.server.misc.models.recipe_schema: the data models of the code-snippet library: a
// snippet's definition file, the listing reply, and the render request and reply.
//
// Each model is a real pydantic model, made by calling `type(name, (BaseModel,), namespace)`
// with the annotations and plain defaults a Python class body would hold, so validation, the map
// form (fields in declaration order) and fresh per-instance defaults are pydantic's own.

#include <initializer_list>

#include "quillo/binding/binding.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;

namespace {

struct FieldSpec {
  const char* name;
  py::object type;
  py::object default_value;  // a null handle: the field is required
};

py::object model(py::module_& m, const char* name, const char* doc,
                 std::initializer_list<FieldSpec> fields) {
  py::dict annotations;
  py::dict namespace_;
  for (const FieldSpec& field : fields) {
    annotations[field.name] = field.type;
    if (field.default_value) namespace_[field.name] = field.default_value;
  }
  namespace_["__annotations__"] = annotations;
  return qb::make_class(m, name, py::make_tuple(qb::import_attr("pydantic", "BaseModel")), doc,
                        namespace_);
}

}  // namespace

PYBIND11_MODULE(recipe_schema, m) {
  qb::init_module(m);
  m.doc() = "Data models of the code-snippet library.";

  py::module_ typing = py::module_::import("typing");
  py::object str = qb::import_attr("builtins", "str");
  py::object boolean = qb::import_attr("builtins", "bool");
  py::object optional_str = typing.attr("Optional")[str];
  auto dict_of = [&](py::handle value) { return typing.attr("Dict")[py::make_tuple(str, value)]; };
  auto list_of = [&](py::handle item) { return typing.attr("List")[item]; };
  const py::object required;  // null handle
  // Plain mutable defaults, as a class body writes them: pydantic copies them for each instance.
  auto empty_map = [] { return py::object(py::dict()); };
  auto empty_list = [] { return py::object(py::list()); };

  py::object parameter = model(m, "SnippetParameterModel", "Snippet parameter definition model.",
                               {{"label", str, required},
                                {"description", optional_str, py::none()},
                                {"required", boolean, py::bool_(false)}});

  model(m, "SnippetDefinitionModel", "Snippet definition model (snippet.json).",
        {{"display_name", str, required},
         {"description", optional_str, py::none()},
         {"parameters", dict_of(parameter), empty_map()}});

  py::object snippet = model(m, "SnippetModel", "Snippet information model.",
                             {{"category", str, required},
                              {"snippet_id", str, required},
                              {"display_name", str, required},
                              {"description", optional_str, py::none()},
                              {"parameters", dict_of(parameter), empty_map()}});

  py::object category =
      model(m, "SnippetCategoryModel", "Snippet category model with snippets list.",
            {{"name", str, required}, {"snippets", list_of(snippet), empty_list()}});

  model(m, "SnippetListResponseModel", "Snippet list API response model.",
        {{"categories", list_of(category), empty_list()}});

  model(m, "SnippetCodeRequestModel", "Snippet code generation request model.",
        {{"category", str, required},
         {"snippet_id", str, required},
         {"parameters", dict_of(str), empty_map()}});

  model(m, "SnippetCodeResponseModel", "Snippet code generation response model.",
        {{"code", str, required}});
}
