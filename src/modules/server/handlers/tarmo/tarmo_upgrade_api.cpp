// zeb_quillo.server.handlers.tarmo.tarmo_upgrade_api: asks the Tarmo platform whether a newer
// release of the product exists (GET) and installs it (POST): the migration scripts of the
// releases from the installed one to the newest, then pip, then the saved JupyterLab workspaces
// are deleted.
//
// Both run on the server's event loop and hold it while they wait, as the host's synchronous
// handlers do; the children therefore get no standard input (and pip is told not to ask), so
// none of them can wait for an answer that never comes.

#include <Python.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bounded_request.hpp"
#include "platform_env.hpp"
#include "quillo/binding/binding.hpp"
#include "quillo/native/env_file.hpp"
#include "quillo/native/process.hpp"
#include "quillo/native/release.hpp"
#include "quillo/native/update_files.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;
namespace qn = quillo::native;

namespace {

constexpr const char* kModuleName = "zeb_quillo.server.handlers.tarmo.tarmo_upgrade_api";
constexpr const char* kMigrationFolder = "/etc/quillo/migration";
constexpr const char* kCheckPath = "/v1/quillo/check-update";
constexpr const char* kInstallFailed = "An error occurred while installing the update.";
constexpr const char* kInstalled =
    "The update installation has been completed. Please restart JupyterLab and Quillo.";
// Module attributes, read at each check: the seconds that the whole exchange with the platform
// may take, and the largest reply body read.
constexpr const char* kCheckTimeoutName = "CHECK_TIMEOUT";
constexpr int kCheckTimeout = 10;
constexpr const char* kMaxCheckReplyBytesName = "MAX_CHECK_REPLY_BYTES";
constexpr std::size_t kMaxCheckReplyBytes = std::size_t{16} << 20;

// A non-empty value of `key` in the file's pairs.
std::optional<std::string> defined(const qn::EnvPairs& pairs, const char* key) {
  for (const auto& [k, v] : pairs) {
    if (k == key && !v.empty()) return v;
  }
  return std::nullopt;
}

py::tuple failed_check(py::dict result, py::object message) {
  result["message"] = std::move(message);
  return py::make_tuple(false, result);
}

// The check: (success, check map). Every failure before the platform answered is reported in
// the map's `message`; the texts never quote the file's content.
py::tuple check_update(py::object /*cls*/) {
  // Looked up at each call, so a replaced module attribute takes effect (as for Python code).
  py::module_ self_module = py::module_::import(kModuleName);
  const std::string current = "v" + py::str(self_module.attr("get_version")()).cast<std::string>();

  py::dict result;
  result["update_required"] = false;
  result["current_version"] = py::str(current);
  result["latest_version"] = py::none();
  result["message"] = py::none();

  const std::string path = qn::kEnvFilePath;
  std::optional<qn::EnvPairs> read;
  try {
    read = quillo::modules::read_platform_env();
  } catch (const std::exception&) {
    return failed_check(result, py::str("Invalid env: " + path));
  }
  if (!read) return failed_check(result, py::str("No such file: " + path));
  const qn::EnvPairs& pairs = *read;
  const auto server = defined(pairs, "TARMO_APISERVER_URL");
  if (!server) {
    return failed_check(result, py::str("TARMO_APISERVER_URL is not defined in env: " + path));
  }
  const auto token = defined(pairs, "JWT_TOKEN");
  if (!token) return failed_check(result, py::str("JWT_TOKEN is not defined in env: " + path));

  std::string address = *server;
  while (!address.empty() && address.back() == '/') address.pop_back();
  const std::string url = "http://" + address + kCheckPath;

  py::dict params;
  params["current_version"] = py::str(current);
  py::dict headers;
  headers["Authorization"] = py::str("Bearer " + *token);

  py::object response;
  py::object reply;
  try {
    py::dict options;
    options["params"] = params;
    options["headers"] = headers;
    // The whole exchange, the reply read to its end, within CHECK_TIMEOUT seconds.
    response = quillo::modules::request_within(
        self_module.attr("requests"), "GET", py::str(url), options,
        self_module.attr(kCheckTimeoutName),
        self_module.attr(kMaxCheckReplyBytesName).cast<std::size_t>());
    reply = response.attr("json")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // an interrupt is not a failed check
    return failed_check(result, py::str(e.value()));
  }

  const bool is_object = PyDict_Check(reply.ptr());
  if (response.attr("status_code").cast<int>() != 200) {
    py::object message = is_object ? reply.attr("get")("message") : py::none();
    if (!message.is_none() && PyObject_IsTrue(message.ptr()) == 1) {
      return failed_check(result, message);
    }
    return failed_check(result, py::str("Error occurred: GET " + url));
  }
  if (!is_object) return failed_check(result, py::str("Error occurred: GET " + url));
  // Missing keys are not caught: the request ends in the host's own 500 reply.
  result["update_required"] = reply["update_required"];
  result["latest_version"] = reply["latest_version"];
  return py::make_tuple(true, result);
}

// The text of `value` where it is a plain release version ("v" optional, then dot-separated
// numbers); nothing otherwise.
std::optional<std::string> plain_version(py::handle value) {
  if (!PyUnicode_Check(value.ptr()) || !py::bool_(value.attr("isascii")())) return std::nullopt;
  std::string text = value.cast<std::string>();
  if (!qn::is_plain_version(text)) return std::nullopt;
  return text;
}

// Runs a child to its end (no time limit) with no standard input and its outputs discarded;
// returns its exit status. A program that cannot be started raises OSError.
int run_child(std::vector<std::string> argv,
              std::vector<std::pair<std::string, std::string>> extra_env = {}) {
  qn::SpawnOptions options;
  options.argv = std::move(argv);
  options.extra_env = std::move(extra_env);
  options.stdout_mode = qn::Output::kDiscard;
  options.stderr_mode = qn::Output::kDiscard;
  qn::Child child = qn::spawn(options);  // reads the environment: under the interpreter lock
  py::gil_scoped_release release;
  return child.wait().returncode;
}

void reply_install(py::handle self, int status, py::dict reply, py::object message) {
  reply["message"] = std::move(message);
  self.attr("_finish_with_result")(status, reply);
}

void post(py::object self) {
  py::dict reply;
  reply["message"] = py::none();

  py::tuple checked = self.attr("_check_update")();
  py::dict check = checked[1];
  if (!py::bool_(checked[0])) return reply_install(self, 500, reply, check["message"]);

  bool folder;
  {
    py::gil_scoped_release release;
    folder = qn::is_folder(kMigrationFolder);
  }
  if (!folder) {
    return reply_install(self, 500, reply,
                         py::str(std::string("No such directory: ") + kMigrationFolder));
  }

  // Both versions select the scripts to run and the newest one becomes pip's requirement: only
  // plain release versions may do either. A value such as "1.3.0 ; extra == 'x'" would make pip
  // succeed having installed nothing.
  const auto current = plain_version(check["current_version"]);
  const auto latest = plain_version(check["latest_version"]);
  if (!current || !latest) {
    self.attr("log").attr("warning")(
        "Update not installed: the installed or the newest version is not a plain release "
        "version.");
    return reply_install(self, 500, reply, py::str(kInstallFailed));
  }

  std::vector<std::string> releases;
  {
    py::gil_scoped_release release;
    releases = qn::releases_in_range(qn::entry_names(kMigrationFolder), *current, *latest);
  }
  for (const std::string& name : releases) {
    const std::string release_folder = std::string(kMigrationFolder) + "/" + name;
    const std::string script = release_folder + "/migration.sh";
    bool runs;
    {
      py::gil_scoped_release release;
      runs = qn::is_folder(release_folder) && qn::exists(script);
    }
    if (!runs) continue;
    const int status = run_child({"bash", script});
    if (status != 0) {
      self.attr("log").attr("warning")("Migration script %s failed with exit status %d.",
                                       py::str(script), status);
      return reply_install(self, 500, reply, py::str(kInstallFailed));
    }
  }

  const std::string python = py::str(py::module_::import("sys").attr("executable"));
  const int status =
      run_child({python, "-m", "pip", "install", "--upgrade", "zeb-quillo==" + *latest},
                {{"PIP_NO_INPUT", "1"}});
  if (status != 0) {
    self.attr("log").attr("warning")("pip failed to install the update, exit status %d.", status);
    return reply_install(self, 500, reply, py::str(kInstallFailed));
  }

  py::object config_dir = qb::import_attr("jupyter_core.paths", "jupyter_config_dir")();
  const std::string workspaces =
      qb::fs_path(qb::import_attr("os.path", "join")(config_dir, "lab", "workspaces"));
  {
    py::gil_scoped_release release;
    qn::remove_workspace_files(workspaces);
  }
  reply_install(self, 200, reply, py::str(kInstalled));
}

}  // namespace

PYBIND11_MODULE(tarmo_upgrade_api, m) {
  qb::init_module(m);

  // Outside names, as `import requests` and `from ... import get_version` would bind them.
  m.attr("requests") = py::module_::import("requests");
  qb::import_into(m, "zeb_quillo.common.info", "get_version");
  m.attr(kCheckTimeoutName) = kCheckTimeout;
  m.attr(kMaxCheckReplyBytesName) = kMaxCheckReplyBytes;

  py::object cls = qb::make_class(
      m, "ZEBTarmoUpdateHandler",
      py::make_tuple(qb::import_attr("jupyter_server.base.handlers", "APIHandler")),
      "API handler of the product update: GET asks the Tarmo platform whether a newer release "
      "exists; POST installs it (migration scripts, pip, workspace files).");

  qb::add_method(
      cls, "_finish_with_result",
      [](py::object self, py::object status_code, py::object result) {
        qb::finish_json(self, status_code, result);
      },
      py::arg("status_code"), py::arg("result"));
  qb::add_class_method(cls, "_check_update", &check_update);
  qb::add_authenticated_method(cls, "get", [](py::object self) {
    py::tuple checked = self.attr("_check_update")();
    self.attr("_finish_with_result")(py::bool_(checked[0]) ? 200 : 500, checked[1]);
  });
  qb::add_authenticated_method(cls, "post", &post);
}
