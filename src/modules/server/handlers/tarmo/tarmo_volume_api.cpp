// zeb_quillo.server.handlers.tarmo.tarmo_volume_api: the JSON front of the chosen Tarmo
// project's datasets: list and create datasets, add a version, and fetch the code snippets that
// upload tabular data and import a dataset version. Each request makes one call of the dataset
// client (zeb_quillo.tarmo.dataset.methods), looked up on this module at each request.

#include <Python.h>

#include <optional>
#include <string>

#include "quillo/binding/binding.hpp"
#include "quillo/binding/platform.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;

namespace {

constexpr const char* kModuleName = "zeb_quillo.server.handlers.tarmo.tarmo_volume_api";

py::module_ self_module() { return py::module_::import(kModuleName); }

py::dict single(const char* key, py::object value) {
  py::dict result;
  result[key] = std::move(value);
  return result;
}

// The query argument `name` (tornado strips it; the last of repeated values counts), or nothing
// when the request has none.
std::optional<py::object> query_argument(py::handle self, const char* name) {
  try {
    return self.attr("get_query_argument")(name);
  } catch (py::error_already_set& e) {
    if (e.matches(qb::import_attr("tornado.web", "MissingArgumentError"))) return std::nullopt;
    throw;
  }
}

std::string missing_query_argument(const char* name) {
  return std::string(name) + " is required in the query.";
}

// A query argument read as a decimal integer with an optional sign. Anything else (blanks inside,
// digit group marks, other scripts' digits) raises ValueError, which ends the request in the
// host's own 500 reply.
py::object decimal_integer(py::handle text) {
  const std::string value = text.cast<std::string>();
  std::size_t start = (!value.empty() && (value[0] == '+' || value[0] == '-')) ? 1 : 0;
  bool digits = value.size() > start;
  for (std::size_t i = start; i < value.size() && digits; ++i) {
    digits = value[i] >= '0' && value[i] <= '9';
  }
  if (!digits) {
    throw py::value_error("invalid literal for int() with base 10: " +
                          py::repr(text).cast<std::string>());
  }
  return py::reinterpret_steal<py::object>(PyLong_FromString(value.c_str(), nullptr, 10));
}

// The JSON body, which must be an object; anything else ends in the host's own 500 reply.
py::dict body_object(py::handle self) { return qb::json_object_body(self.attr("get_json_body")()); }

// A text member of the body, or `fallback` when it is absent; null passes as it is (the client
// refuses it in its reply), any other JSON type ends in the host's own 500 reply.
py::object text_member(const py::dict& body, const char* key, py::object fallback) {
  if (!body.contains(key)) return fallback;
  py::object value = body[key];
  qb::require_text_or_null(value, key);
  return value;
}

// Runs one client call; any failure (an Exception) is answered 500 with its text.
template <typename F>
void answer_call(py::handle self, F&& call) {
  py::object result;
  try {
    result = std::forward<F>(call)();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return qb::finish_with_result(self, py::int_(500), single("error", py::str(e.value())));
  }
  qb::finish_with_result(self, py::int_(200), result);
}

py::object make_handler(py::module_& m, const char* name) {
  py::object cls = qb::make_class(m, name, py::make_tuple(m.attr("APIHandler")), nullptr);
  qb::add_platform_finish(cls);
  return cls;
}

void list_datasets(py::object self) {
  py::module_ module = self_module();
  py::list maps;
  auto failure = qb::guard_platform_call(module, [&] {
    for (py::handle dataset : module.attr("get_dataset_list")()) {
      maps.append(dataset.attr("to_dict")());
    }
  });
  if (failure) return qb::finish_with_failure(self, *failure);
  qb::finish_with_result(self, py::int_(200), single("data_snapshots", maps));
}

void create_dataset(py::object self) {
  py::dict body = body_object(self);
  if (!body.contains("name")) {
    return qb::finish_with_result(self, py::int_(400),
                                  qb::message_map(qb::missing_body_member("name")));
  }
  py::object name = text_member(body, "name", py::none());
  py::object description = text_member(body, "description", py::str(""));
  py::object exists_ok =
      body.contains("exists_ok") ? py::object(body["exists_ok"]) : py::object(py::bool_(false));
  const int exist_ok = PyObject_IsTrue(exists_ok.ptr());
  if (exist_ok < 0) throw py::error_already_set();
  answer_call(self, [&] {
    py::object dataset = self_module().attr("create_dataset")(name, description, exist_ok == 1);
    return py::object(single("data_snapshot", dataset.attr("to_dict")()));
  });
}

void create_version(py::object self) {
  auto text = query_argument(self, "dataset_id");
  if (!text) {
    return qb::finish_with_result(self, py::int_(400),
                                  qb::message_map(missing_query_argument("dataset_id")));
  }
  py::object dataset_id = decimal_integer(*text);
  py::dict body = body_object(self);
  py::object description = text_member(body, "description", py::str(""));
  answer_call(self, [&] {
    py::object version =
        self_module().attr("create_dataset_version_by_id")(dataset_id, description);
    return version.attr("to_dict")();
  });
}

void upload_snippet(py::object self) {
  py::dict arguments;
  for (const char* name : {"name", "data", "file_type"}) {
    auto value = query_argument(self, name);
    if (!value) {
      return qb::finish_with_result(self, py::int_(400),
                                    single("error", py::str(missing_query_argument(name))));
    }
    arguments[name] = *value;
  }
  answer_call(
      self, [&] { return self_module().attr("get_code_snippet_to_upload_dataset")(**arguments); });
}

void import_snippet(py::object self) {
  py::list ids;
  for (const char* name : {"dataset_id", "dataset_version_id"}) {
    auto value = query_argument(self, name);
    if (!value) {
      return qb::finish_with_result(self, py::int_(400),
                                    single("error", py::str(missing_query_argument(name))));
    }
    ids.append(decimal_integer(*value));
  }
  answer_call(self, [&] {
    return self_module().attr("get_code_snippet_to_import_dataset")(ids[0], ids[1]);
  });
}

}  // namespace

PYBIND11_MODULE(tarmo_volume_api, m) {
  qb::init_module(m);
  py::options options;
  options.disable_function_signatures();

  qb::import_into(m, "jupyter_server.base.handlers", "APIHandler");
  for (const char* name :
       {"get_dataset_list", "create_dataset", "create_dataset_version_by_id",
        "get_code_snippet_to_upload_dataset", "get_code_snippet_to_import_dataset"}) {
    qb::import_into(m, "zeb_quillo.tarmo.dataset.methods", name);
  }
  qb::import_into(m, "zeb_quillo.server.misc.functions", "parse_tarmo_exception");

  py::object datasets = make_handler(m, "ZEBTarmoDatasetHandler");
  qb::add_authenticated_method(datasets, "get", &list_datasets);
  qb::add_authenticated_method(datasets, "post", &create_dataset);

  py::object versions = make_handler(m, "ZEBTarmoDatasetVersionHandler");
  qb::add_authenticated_method(versions, "post", &create_version);

  py::object tabular = make_handler(m, "ZEBTarmoTabularCodeSnippetHandler");
  qb::add_authenticated_method(tabular, "get", &upload_snippet);

  py::object imports = make_handler(m, "ZEBTarmoImportCodeSnippetHandler");
  qb::add_authenticated_method(imports, "get", &import_snippet);
}
