// zeb_quillo.server.misc.server_profile: the facts of a running Jupyter server, read from the
// runtime file that the server leaves in the Jupyter runtime folder.
//
// Every construction reads the file anew and keeps what it read as a record; nothing is cached
// between instances, so a changed file shows in the next instance and never in an older one.

#include <Python.h>
#include <unistd.h>

#include <string>

#include "quillo/binding/binding.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;

namespace {

bool is_number(py::handle value) {
  return py::isinstance(value, qb::import_attr("numbers", "Number"));
}

// The process id as an exact int: null is the current process, another kind of number is
// truncated to an int, anything else is refused.
py::object process_id(py::handle pid) {
  if (pid.is_none()) return py::int_(static_cast<long>(::getpid()));
  if (!PyLong_Check(pid.ptr()) && !is_number(pid)) {
    throw py::type_error("pid must be int or None, not " + qb::type_name(pid));
  }
  // int() also turns an int subclass such as bool into a plain int, so the file name holds
  // decimal digits.
  PyObject* number = PyNumber_Long(pid.ptr());
  if (number == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(number);
}

py::object runtime_file_path(py::handle runtime_dir, const char* prefix, py::handle pid) {
  const std::string name = prefix + py::str(pid).cast<std::string>() + ".json";
  return qb::import_attr("os.path", "join")(runtime_dir, name);
}

// The whole file as text (UTF-8), parsed as one JSON document. The file is closed before the
// text is parsed, also when reading fails.
py::object read_json(py::handle path) {
  py::object file = qb::import_attr("builtins", "open")(path, "r", py::arg("encoding") = "utf-8");
  py::object text;
  try {
    text = file.attr("read")();
  } catch (...) {
    try {
      file.attr("close")();
    } catch (const py::error_already_set&) {
      // The read error is the one to report.
    }
    throw;
  }
  file.attr("close")();
  return qb::import_attr("json", "loads")(text);
}

py::object server_info(py::handle self) { return self.attr("_server_info"); }

// Text properties: str or None, anything else refused.
void add_text_property(py::handle cls, const char* name) {
  std::string field = name;
  qb::add_property(cls, name, [field](py::object self) -> py::object {
    py::object value = server_info(self).attr(field.c_str());
    if (value.is_none() || PyUnicode_Check(value.ptr())) return value;
    throw py::type_error(field + " must be str or None, not " + qb::type_name(value));
  });
}

// Integer properties: int or None, another kind of number truncated to an int, anything else
// refused.
void add_integer_property(py::handle cls, const char* name) {
  std::string field = name;
  qb::add_property(cls, name, [field](py::object self) -> py::object {
    py::object value = server_info(self).attr(field.c_str());
    if (value.is_none() || PyLong_Check(value.ptr())) return value;
    if (is_number(value)) {
      PyObject* number = PyNumber_Long(value.ptr());
      if (number == nullptr) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(number);
    }
    throw py::type_error(field + " must be int or None, not " + qb::type_name(value));
  });
}

// Flag properties pass the record's value on as it is.
void add_flag_property(py::handle cls, const char* name) {
  std::string field = name;
  qb::add_property(cls, name,
                   [field](py::object self) { return server_info(self).attr(field.c_str()); });
}

}  // namespace

PYBIND11_MODULE(server_profile, m) {
  qb::init_module(m);

  py::object model = qb::import_attr("zeb_quillo.server.misc.models", "JupyterServerAppInfoModel");

  py::object cls = qb::make_class(
      m, "JupyterServerAppInfo", py::make_tuple(qb::import_attr("builtins", "object")),
      "The facts of a running Jupyter server as its runtime file gives them, read at "
      "construction: base URL, host name, password flag, pid, port, root folder, TLS flag, "
      "socket, token, URL and version.");

  qb::add_method(
      cls, "__init__",
      [model](py::object self, py::object pid) {
        py::object id = process_id(pid);

        // Looked up on each construction, so the folder is the one the host reports now.
        py::object runtime_dir =
            qb::import_attr("jupyter_server.serverapp", "jupyter_runtime_dir")();
        qb::require_text(runtime_dir, "the Jupyter runtime folder");

        py::object path = runtime_file_path(runtime_dir, "jpserver-", id);
        // Servers of the classic notebook line name the file "nbserver-<pid>.json".
        if (!qb::path_exists(path)) path = runtime_file_path(runtime_dir, "nbserver-", id);

        py::object document = read_json(path);
        qb::require_map(document, "the runtime file's JSON document");
        py::dict facts = py::reinterpret_borrow<py::dict>(document);

        // Older servers name the root folder "notebook_dir".
        if (!facts.contains("root_dir") && facts.contains("notebook_dir")) {
          facts["root_dir"] = facts["notebook_dir"];
          PyDict_DelItemString(facts.ptr(), "notebook_dir");
        }
        if (!facts.contains("version")) {
          facts["version"] =
              py::str(qb::import_attr("jupyter_server.serverapp", "__version__"));
        }

        self.attr("_server_info") = model(**py::dict(facts));
      },
      py::arg("pid") = py::none());

  qb::add_method(cls, "dict", [](py::object self) { return server_info(self).attr("dict")(); });

  add_text_property(cls, "base_url");
  add_text_property(cls, "hostname");
  add_flag_property(cls, "password");
  add_integer_property(cls, "pid");
  add_integer_property(cls, "port");
  add_text_property(cls, "root_dir");
  add_flag_property(cls, "secure");
  add_text_property(cls, "sock");
  add_text_property(cls, "token");
  add_text_property(cls, "url");
  add_text_property(cls, "version");
}
