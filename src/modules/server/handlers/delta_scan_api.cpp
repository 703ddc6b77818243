// zeb_quillo.server.handlers.delta_scan_api: the dataset change lists. Each dataset's working
// copy ("dataset-staged/<name>" under the server's root folder) is compared with its stored copy
// ("dataset/<name>", its "latest" or "v1" entry where it has one) by an rsync dry run, and rsync's
// itemised output is read into added, deleted and edited paths, with the dataset's current
// version number.
//
// DataSetDiffHandler runs the rsync of every dataset at once, one worker thread each;
// SingleDataSetDiffHandler runs one dataset's rsync in the request's own thread.

#include <Python.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quillo/binding/binding.hpp"
#include "quillo/native/errors.hpp"
#include "quillo/native/locale.hpp"
#include "quillo/native/paths.hpp"
#include "quillo/native/process.hpp"
#include "quillo/native/rsync.hpp"
#include "quillo/native/snippet_library.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;
namespace qn = quillo::native;

namespace {

py::object join(py::handle a, const char* b) { return qb::import_attr("os.path", "join")(a, b); }

// The Python objects every parse reuses: the two keys and the three status texts, interned so
// that each dictionary store hashes nothing.
struct ChangeTexts {
  py::str path = intern("path");
  py::str status = intern("status");
  py::str added = intern("added");
  py::str deleted = intern("deleted");
  py::str edited = intern("edited");

  static py::str intern(const char* text) {
    return py::reinterpret_steal<py::str>(PyUnicode_InternFromString(text));
  }
  const py::str& of(qn::ChangeKind kind) const {
    switch (kind) {
      case qn::ChangeKind::kAdded:
        return added;
      case qn::ChangeKind::kDeleted:
        return deleted;
      case qn::ChangeKind::kEdited:
        break;
    }
    return edited;
  }
};

py::list parse_file_changes(const ChangeTexts& texts, py::handle file_changes) {
  qb::require_text(file_changes, "file_changes");
  // The UTF-8 form of the text: the text's own buffer when it is ASCII, a temporary copy
  // otherwise (kept apart from the text, so the stored output does not grow a second form).
  const char* data;
  Py_ssize_t size;
  py::object encoded;
  const bool ascii = PyUnicode_IS_ASCII(file_changes.ptr());
  if (ascii) {
    data = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(file_changes.ptr()));
    size = PyUnicode_GET_LENGTH(file_changes.ptr());
  } else {
    PyObject* bytes = PyUnicode_AsEncodedString(file_changes.ptr(), "utf-8", "surrogatepass");
    if (bytes == nullptr) throw py::error_already_set();
    encoded = py::reinterpret_steal<py::object>(bytes);
    data = PyBytes_AS_STRING(bytes);
    size = PyBytes_GET_SIZE(bytes);
  }

  qn::ChangeList changes;
  try {
    py::gil_scoped_release release;
    changes = qn::parse_itemized_changes(std::string_view(data, static_cast<std::size_t>(size)));
  } catch (const qn::UnclassifiedStatus& e) {
    throw py::index_error(e.what());
  }

  PyObject* list = PyList_New(static_cast<Py_ssize_t>(changes.size()));
  if (list == nullptr) throw py::error_already_set();
  py::list result = py::reinterpret_steal<py::list>(list);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const std::string_view path = changes.path(i);
    PyObject* text;
    if (ascii) {  // a slice of ASCII text is ASCII: copied as it is
      text = PyUnicode_New(static_cast<Py_ssize_t>(path.size()), 127);
      if (text != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(text), path.data(), path.size());
    } else {
      text =
          PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "surrogatepass");
    }
    if (text == nullptr) throw py::error_already_set();
    py::object path_text = py::reinterpret_steal<py::object>(text);
    PyObject* entry = PyDict_New();
    if (entry == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), entry);  // the list owns it now
    if (PyDict_SetItem(entry, texts.path.ptr(), path_text.ptr()) != 0 ||
        PyDict_SetItem(entry, texts.status.ptr(), texts.of(changes.kind(i)).ptr()) != 0) {
      throw py::error_already_set();
    }
  }
  return result;
}

py::list rsync_cmd(py::handle base_path, py::handle dataset_name) {
  qb::require_text(base_path, "base_path");
  qb::require_text(dataset_name, "dataset_name");
  const std::string base = qb::fs_path(base_path);
  const std::string name = qb::fs_path(dataset_name);
  std::vector<std::string> command;
  {
    py::gil_scoped_release release;
    command = qn::rsync_command(base, name);
  }
  py::list cmd;
  for (const auto& arg : command) cmd.append(qb::fs_text(arg));
  return cmd;
}

py::int_ current_version(py::handle dataset_path, py::handle dataset_name) {
  qb::require_text(dataset_path, "dataset_path");
  qb::require_text(dataset_name, "dataset_name");
  const std::string folder = qn::join_path(qb::fs_path(dataset_path), qb::fs_path(dataset_name));
  std::string digits;
  {
    py::gil_scoped_release release;
    digits = qn::highest_version_in(folder);
  }
  PyObject* number = PyLong_FromString(digits.c_str(), nullptr, 10);
  if (number == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::int_>(number);
}

// Runs `cmd` to its end and stores (True, its standard output) when it exits with 0, (False, its
// standard error) otherwise, and (False, the error's text) when it cannot be started. Any other
// failure (output that is not UTF-8, say) stores nothing and is raised.
void run_rsync(py::handle cmd, py::handle results, py::handle key) {
  qn::SpawnOptions options;
  py::object program;
  for (py::handle arg : py::iter(cmd)) {
    if (!program) program = py::reinterpret_borrow<py::object>(arg);
    options.argv.push_back(qb::fs_path(arg));
  }
  // File names outside ASCII are printed as they are only under a UTF-8 character type; under
  // "C" rsync escapes each of their bytes.
  options.extra_env = qn::utf8_child_locale();

  qn::Child child;
  try {
    child = qn::spawn(options);  // reads the environment: the interpreter lock is held
  } catch (const qn::OsError& e) {
    py::object error = qb::os_error(e.error_number(), program ? program : py::str(""));
    results[key] = py::make_tuple(false, py::str(error));
    return;
  }
  qn::RunResult run;
  {
    py::gil_scoped_release release;
    run = child.wait();
  }
  const bool ok = run.returncode == 0;
  // Output of a child as text; invalid UTF-8 raises UnicodeDecodeError.
  py::str text = qb::utf8_text(ok ? run.out : run.err);
  results[key] = py::make_tuple(ok, text);
}

// One plain folder name: not empty, not "." or "..", no separator (nor NUL, which names no
// file anyway).
bool plain_name(py::handle name) {
  return qn::is_plain_component(qb::utf8_bytes_with_surrogates(name), qn::kWindowsPathRules);
}

py::dict dataset_entry(py::handle name, py::handle version, py::handle changes) {
  py::dict entry;
  entry["dataset_name"] = name;
  entry["current_version"] = version;
  entry["changes"] = changes;
  return entry;
}

// The server's root folder, from the server facts read anew.
py::object root_folder(py::handle facts) { return facts.attr("root_dir"); }

}  // namespace

PYBIND11_MODULE(delta_scan_api, m) {
  qb::init_module(m);
  py::options options;
  options.disable_function_signatures();

  py::object api_handler = qb::import_attr("jupyter_server.base.handlers", "APIHandler");
  py::object abc = qb::import_attr("abc", "ABC");
  // Looked up on this module at each request, as a name imported into it would be.
  qb::import_into(m, "zeb_quillo.server.misc", "JupyterServerAppInfo");
  py::module_ module = m;
  auto texts = std::make_shared<ChangeTexts>();

  py::object base = qb::make_class(
      m, "DataSetDiffBaseHandler", py::make_tuple(api_handler, abc),
      "Base of the dataset change-list handlers: the rsync dry run of one dataset, its version "
      "number, the reading of rsync's itemised output and the JSON reply.");

  qb::add_method(
      base, "_finish_with_result",
      [](py::object self, py::object status_code, py::object result) {
        qb::finish_json(self, py::int_(status_code), result);
      },
      py::arg("status_code"), py::arg("result"));

  qb::add_static_method(
      base, "_rsync_cmd",
      [](py::object base_path, py::object dataset_name) {
        return rsync_cmd(base_path, dataset_name);
      },
      py::arg("base_path"), py::arg("dataset_name"),
      py::doc("The rsync dry run that compares the dataset's working copy with its stored copy, "
              "as an argument list."));

  qb::add_static_method(
      base, "_current_version",
      [](py::object dataset_path, py::object dataset_name) {
        return current_version(dataset_path, dataset_name);
      },
      py::arg("dataset_path"), py::arg("dataset_name"),
      py::doc("The highest number among the stored copy's entries named \"v\" and digits (0 "
              "when there is none)."));

  qb::add_static_method(
      base, "_run_rsync",
      [](py::object cmd, py::object results, py::object key) { run_rsync(cmd, results, key); },
      py::arg("cmd"), py::arg("results"), py::arg("key"),
      py::doc("Runs the command and stores (success, text) in results under key."));

  qb::add_static_method(
      base, "_parse_file_changes",
      [texts](py::object file_changes) { return parse_file_changes(*texts, file_changes); },
      py::arg("file_changes"),
      py::doc("The changes that rsync's itemised output lists, each a map of path and status "
              "(\"added\", \"deleted\" or \"edited\")."));

  py::object all = qb::make_class(
      m, "DataSetDiffHandler", py::make_tuple(base),
      "The change lists of every dataset, each dataset's rsync run in a worker thread of its own, "
      "all at once.");

  qb::add_authenticated_method(
      all, "get",
      [module](py::object self) {
        py::object status = qb::http_status("OK");
        py::object facts = module.attr("JupyterServerAppInfo")();
        py::object base_path = root_folder(facts);
        py::object dataset_path = join(base_path, "dataset");
        if (!qb::path_exists(dataset_path)) {
          self.attr("_finish_with_result")(
              status, qb::message_map(qb::concat({dataset_path, py::str(" does not exist.")})));
          return;
        }

        std::vector<std::string> found;
        {
          const std::string folder = qb::fs_path(dataset_path);
          py::gil_scoped_release release;
          found = qn::list_dataset_folders(folder);
        }
        // Commands and versions first, all in this thread, before any run starts.
        std::vector<std::pair<py::object, py::object>> jobs;  // name, command
        py::dict versions;
        for (const auto& bytes : found) {
          py::str name = qb::fs_text(bytes);
          jobs.emplace_back(name, self.attr("_rsync_cmd")(base_path, name));
          versions[name] = self.attr("_current_version")(dataset_path, name);
        }

        // One worker per dataset, each started at once. A worker whose run fails in a way the
        // run does not store itself stores a failed run with the error's text, so its dataset
        // is reported as failed instead of silently missing from the reply.
        py::object run = self.attr("_run_rsync");
        py::cpp_function worker([run](py::object cmd, py::object results, py::object key) {
          try {
            run(cmd, results, key);
          } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            results[key] = py::make_tuple(false, qb::error_text(e));
          }
        });
        py::object thread = qb::import_attr("threading", "Thread");
        py::dict results;
        py::list workers;
        try {
          for (const auto& [name, cmd] : jobs) {
            py::object t = thread(py::arg("target") = worker,
                                  py::arg("args") = py::make_tuple(cmd, results, name));
            t.attr("start")();
            workers.append(t);
          }
        } catch (...) {
          // Starting a thread failed: let the running workers end before the failure is raised.
          for (py::handle t : workers) t.attr("join")();
          throw;
        }
        for (py::handle t : workers) t.attr("join")();

        // In finishing order; the first failed run ends the walk. The walk goes over a copy of
        // the runs' entries, which holds their names and results: reading a run's output may run
        // a subclass's code, which can change the map.
        py::dict reply;
        py::list datasets;
        const py::list runs = qb::items_copy(results);
        for (py::handle finished : runs) {
          py::object name = finished[py::int_(0)];
          py::object outcome = finished[py::int_(1)];
          if (!py::bool_(outcome[py::int_(0)])) {
            status = qb::http_status("INTERNAL_SERVER_ERROR");
            reply["message"] = outcome[py::int_(1)];
            break;
          }
          py::object changes = self.attr("_parse_file_changes")(outcome[py::int_(1)]);
          datasets.append(dataset_entry(name, versions[name], changes));
        }
        reply["datasets"] = datasets;
        self.attr("_finish_with_result")(status, reply);
      },
      py::doc("GET /zeb-quillo/tarmo/dataset/diff: the change list of every dataset, "
              "{\"datasets\": [{\"dataset_name\", \"current_version\", \"changes\": [{\"path\", "
              "\"status\"}]}]}."));

  py::object single = qb::make_class(
      m, "SingleDataSetDiffHandler", py::make_tuple(base),
      "The change list of the one dataset named by the query argument dataset_name, its rsync "
      "run in the request's own thread.");

  qb::add_authenticated_method(
      single, "get",
      [module](py::object self) {
        py::object status = qb::http_status("OK");
        py::object facts = module.attr("JupyterServerAppInfo")();
        // No default: without the argument the framework answers 400 itself.
        py::object dataset_name = self.attr("get_query_argument")("dataset_name");
        py::object base_path = root_folder(facts);
        py::object dataset_path = join(base_path, "dataset");

        // One plain folder name only, so that a request cannot point rsync elsewhere.
        if (!plain_name(dataset_name) ||
            !qb::path_exists(qb::import_attr("os.path", "join")(dataset_path, dataset_name))) {
          py::str stored = qb::concat({dataset_path, qb::import_attr("os", "sep"), dataset_name});
          self.attr("_finish_with_result")(
              status, qb::message_map(qb::concat({stored, py::str(" does not exist.")})));
          return;
        }

        py::object cmd = self.attr("_rsync_cmd")(base_path, dataset_name);
        py::object version = self.attr("_current_version")(dataset_path, dataset_name);
        py::dict results;
        self.attr("_run_rsync")(cmd, results, dataset_name);
        py::object outcome = results[dataset_name];
        if (!py::bool_(outcome[py::int_(0)])) {
          self.attr("_finish_with_result")(qb::http_status("INTERNAL_SERVER_ERROR"),
                                           qb::message_map(outcome[py::int_(1)]));
          return;
        }
        py::object changes = self.attr("_parse_file_changes")(outcome[py::int_(1)]);
        self.attr("_finish_with_result")(status, dataset_entry(dataset_name, version, changes));
      },
      py::doc("GET /zeb-quillo/tarmo/dataset/diff/single?dataset_name=<name>: the change list of "
              "one dataset, {\"dataset_name\", \"current_version\", \"changes\": [{\"path\", "
              "\"status\"}]}."));
}
