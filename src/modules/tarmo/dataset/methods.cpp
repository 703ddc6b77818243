// zeb_quillo.tarmo.dataset.methods: the datasets of the chosen Tarmo project. Five calls of the
// platform's REST API (list, create, new version, two code snippets), each one request through
// the platform client's `api_client` under the project's address that the settings hold at that
// moment, and `mount_dataset`, which mounts the project's datasets from the platform's WebDAV
// store with rclone.
//
// The client's names (`settings`, `api_client`, the record classes) are attributes of this
// module, bound at load and looked up at each call, as a Python module's imported names are.

#include <Python.h>
#include <errno.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "quillo/binding/binding.hpp"
#include "quillo/binding/platform.hpp"
#include "quillo/native/errors.hpp"
#include "quillo/native/mounts.hpp"
#include "quillo/native/process.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;
namespace qn = quillo::native;

namespace {

constexpr const char* kModuleName = "zeb_quillo.tarmo.dataset.methods";
// rclone hands the mount to its background process and exits once the mount is ready; the
// server's event loop waits for it no longer than this.
constexpr std::chrono::seconds kRcloneLimit{30};
// An unmount ends at once, or it is stuck on a file system that no longer answers.
constexpr std::chrono::seconds kUnmountLimit{30};
// The environment entry through which rclone's WebDAV remote takes its extra headers.
constexpr const char* kHeadersVariable = "RCLONE_WEBDAV_HEADERS";
// The file-system type of a mount that rclone made; only such a mount is taken down.
constexpr const char* kRcloneFsType = "fuse.rclone";

py::module_ self_module() { return py::module_::import(kModuleName); }

py::str join(std::initializer_list<py::handle> parts) {
  py::list items;
  for (py::handle part : parts) items.append(part);
  return py::str("").attr("join")(items);
}

// The project's base address as text, used as the settings hold it.
py::str base_url(py::handle module) {
  return py::str(module.attr("settings").attr("TARMO_API_BASE_PROJECT_URL"));
}

// An id as the decimal text of an integer. Only integers reach an address: anything else (a
// text, even of digits, a float, true or false) is refused before any request is sent.
py::str decimal_id(py::handle value, const char* name) {
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
    throw py::type_error(std::string(name) + " must be int, not " + qb::type_name(value));
  }
  // int's own decimal form, whatever a subclass makes of str().
  return py::reinterpret_steal<py::str>(PyLong_Type.tp_repr(value.ptr()));
}

// The decoded reply body, which must be a JSON object.
py::dict reply_object(py::handle response) {
  py::object body = response.attr("json")();
  if (!PyDict_Check(body.ptr())) {
    throw py::type_error("The Tarmo reply is not a JSON object but " + qb::type_name(body));
  }
  return body;
}

// One record of a schema class from one JSON object, a keyword per member.
py::object record(py::handle record_type, py::handle value) {
  if (!PyDict_Check(value.ptr())) {
    throw py::type_error(py::str(record_type.attr("__name__")).cast<std::string>() +
                         " is made from a JSON object, not " + qb::type_name(value));
  }
  return record_type(**py::reinterpret_borrow<py::dict>(value));
}

// ---- the REST calls ---------------------------------------------------------------------------

py::list get_dataset_list() {
  py::module_ module = self_module();
  py::str url = join({base_url(module), py::str("/data-snapshots")});
  py::dict body = reply_object(module.attr("api_client").attr("get")(url));
  py::list datasets;
  if (!body.contains("data_snapshots")) return datasets;
  py::object items = body["data_snapshots"];
  if (!PyList_Check(items.ptr())) {
    throw py::type_error("'data_snapshots' of the Tarmo reply is not a list");
  }
  py::object dataset_info = module.attr("DatasetInfo");
  // A copy of the list, so that nothing can change it under the walk (making a record runs the
  // record type's code).
  for (py::handle item : qb::list_copy(items)) datasets.append(record(dataset_info, item));
  return datasets;
}

py::object create_dataset(py::object name, py::object description, py::object exist_ok) {
  qb::require_text(name, "name");
  qb::require_text(description, "description");
  const int truth = PyObject_IsTrue(exist_ok.ptr());
  if (truth < 0) throw py::error_already_set();
  py::module_ module = self_module();
  py::dict body;
  body["name"] = name;
  body["description"] = description;
  body["exist_ok"] = py::bool_(truth == 1);
  py::str url = join({base_url(module), py::str("/data-snapshots")});
  py::object response = module.attr("api_client").attr("post")(url, py::arg("json") = body);
  return record(module.attr("DatasetInfo"), reply_object(response));
}

py::object create_dataset_version_by_id(py::object dataset_id, py::object description) {
  py::str id = decimal_id(dataset_id, "dataset_id");
  qb::require_text(description, "description");
  py::module_ module = self_module();
  py::dict body;
  body["description"] = description;
  py::str url = join({base_url(module), py::str("/data-snapshots/"), id, py::str("/versions")});
  py::object response = module.attr("api_client").attr("post")(url, py::arg("json") = body);
  return record(module.attr("DatasetVersionInfo"), reply_object(response));
}

py::dict get_code_snippet_to_upload_dataset(py::object name, py::object data,
                                            py::object file_type) {
  qb::require_text(name, "name");
  qb::require_text(data, "data");
  qb::require_text(file_type, "file_type");
  py::module_ module = self_module();
  py::dict params;
  params["name"] = name;
  params["data"] = data;
  params["file_type"] = file_type;
  py::str url = join({base_url(module), py::str("/data-snapshots/tabular/code-snippet")});
  return reply_object(module.attr("api_client").attr("get")(url, py::arg("params") = params));
}

py::dict get_code_snippet_to_import_dataset(py::object dataset_id, py::object dataset_version_id) {
  py::str id = decimal_id(dataset_id, "dataset_id");
  py::str version = decimal_id(dataset_version_id, "dataset_version_id");
  py::module_ module = self_module();
  py::str url = join({base_url(module), py::str("/data-snapshots/"), id, py::str("/versions/"),
                      version, py::str("/code-snippet")});
  return reply_object(module.attr("api_client").attr("get")(url));
}

// ---- the mount --------------------------------------------------------------------------------

[[noreturn]] void raise(py::handle type, py::object instance) {
  PyErr_SetObject(type.ptr(), instance.ptr());
  throw py::error_already_set();
}

// Takes down the mount that sits at the mount point, so that the chosen project's datasets can
// be mounted there. A failure (a file there still open) is an error that names the mount point.
void unmount(py::handle mount_point, const std::string& path) {
  for (const char* program : {"fusermount3", "fusermount"}) {
    qn::SpawnOptions options;
    options.argv = {program, "-u", path};
    options.stdout_mode = qn::Output::kDiscard;
    options.stderr_mode = qn::Output::kDiscard;
    qn::Child child;
    try {
      child = qn::spawn(options);
    } catch (const qn::OsError& e) {
      if (e.error_number() == ENOENT) continue;  // the older program's name
      break;
    }
    qn::RunResult result;
    {
      py::gil_scoped_release release;
      result = child.wait(kUnmountLimit);
    }
    if (!result.timed_out && result.returncode == 0) return;
    break;
  }
  throw std::runtime_error(
      "The datasets mounted at " + py::str(mount_point).cast<std::string>() +
      " could not be unmounted (a file there may be in use), so the chosen project's datasets "
      "were not mounted.");
}

void mount_dataset() {
  py::module_ module = self_module();
  py::object settings = module.attr("settings");
  py::object webdav_url = py::getattr(settings, "TARMO_WEBDAV_URL", py::none());
  py::object token = py::getattr(settings, "TOKEN", py::none());
  if (qb::setting_unset(token)) token = py::getattr(settings, "TARMO_SDK_TOKEN", py::none());
  if (qb::setting_unset(token) || qb::setting_unset(webdav_url)) return;

  const std::string token_text = py::str(token).cast<std::string>();
  if (token_text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    // Never quoted: it is the token.
    throw py::value_error("The Tarmo token is not a valid header value.");
  }
  py::object mount_point = module.attr("_MOUNT_POINT");
  const std::string mount_path = qb::fs_path(mount_point);
  py::str url_argument = join({py::str("--webdav-url="), py::str(webdav_url)});

  // Another project's datasets mounted here would make rclone refuse the new mount.
  std::string fs_type;
  {
    py::gil_scoped_release release;
    fs_type = qn::mounted_fs_type(mount_path);
  }
  if (fs_type == kRcloneFsType) unmount(mount_point, mount_path);

  qb::import_attr("os", "makedirs")(mount_point, py::arg("exist_ok") = true);

  py::list command;
  for (const char* part : {"rclone", "mount", ":webdav:"}) command.append(py::str(part));
  command.append(mount_point);
  command.append(url_argument);
  command.append(py::str("--vfs-cache-mode=full"));
  command.append(py::str("--daemon"));

  qn::SpawnOptions options;
  for (py::handle part : command) options.argv.push_back(qb::fs_path(part));
  // The token travels in rclone's environment only, never in its arguments, where every user of
  // the machine could read it.
  options.extra_env = {
      {kHeadersVariable, qn::rclone_header_entry("Authorization", "Bearer " + token_text)}};
  // rclone's output is shown nowhere (it may echo its settings), and it is not read either: the
  // background process that rclone leaves running keeps the descriptors it was given.
  options.stdout_mode = qn::Output::kDiscard;
  options.stderr_mode = qn::Output::kDiscard;

  qn::Child child;
  try {
    child = qn::spawn(options);  // reads the environment: under the interpreter lock
  } catch (const qn::OsError& e) {
    if (e.error_number() == ENOENT) return;  // rclone is not installed
    throw;
  }
  qn::RunResult result;
  {
    py::gil_scoped_release release;
    result = child.wait(kRcloneLimit);
  }
  if (result.timed_out || result.returncode == 0) return;
  py::object error_type = qb::import_attr("subprocess", "CalledProcessError");
  raise(error_type, error_type(result.returncode, command));
}

}  // namespace

PYBIND11_MODULE(methods, m) {
  qb::init_module(m);
  py::options options;
  options.disable_function_signatures();

  qb::import_into(m, "zeb_quillo.tarmo.settings", "settings");
  qb::import_into(m, "zeb_quillo.tarmo.api_client", "api_client");
  qb::import_into(m, "zeb_quillo.tarmo.schemas", "DatasetInfo");
  qb::import_into(m, "zeb_quillo.tarmo.schemas", "DatasetVersionInfo");

  py::object path = py::module_::import("os").attr("path");
  m.attr("_MOUNT_POINT") = path.attr("join")(path.attr("expanduser")("~"), "workspace", "dataset");

  m.def("get_dataset_list", &get_dataset_list, "Return datasets for the current project.");
  m.def("create_dataset", &create_dataset, "Create a new dataset in the current project.",
        py::arg("name"), py::arg("description"), py::arg("exist_ok") = false);
  m.def("create_dataset_version_by_id", &create_dataset_version_by_id,
        "Create a new version for an existing dataset.", py::arg("dataset_id"),
        py::arg("description"));
  m.def("get_code_snippet_to_upload_dataset", &get_code_snippet_to_upload_dataset,
        "Return a code snippet for uploading tabular data.", py::arg("name"), py::arg("data"),
        py::arg("file_type"));
  m.def("get_code_snippet_to_import_dataset", &get_code_snippet_to_import_dataset,
        "Return a code snippet for importing a dataset version.", py::arg("dataset_id"),
        py::arg("dataset_version_id"));
  m.def("mount_dataset", &mount_dataset, "Mount project datasets via rclone WebDAV.");
}
