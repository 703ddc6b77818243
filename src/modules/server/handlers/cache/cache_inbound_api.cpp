// zeb_quillo.server.handlers.cache.cache_inbound_api: the cache import. An uploaded cache
// archive is handed with the kernel's current components to the unpacking thread, whose progress
// goes to the kernel's WebSocket connections as "import:cache" events; the reply is the thread's
// outcome.

#include <Python.h>

#include <cstdint>
#include <string>

#include "progress.hpp"
#include "quillo/binding/binding.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;
namespace cache = quillo::modules::cache;

namespace {

constexpr const char* kModule = "zeb_quillo.server.handlers.cache.cache_inbound_api";

// Whether the kernel id holds a path separator of this system, which would move the target
// folder out of its place under the cache root.
bool has_separator(const std::string& kernel_id) {
  py::object os = py::module_::import("os");
  std::string separators = py::str(os.attr("sep")).cast<std::string>();
  py::object alt = os.attr("altsep");
  if (!alt.is_none()) separators += py::str(alt).cast<std::string>();
  separators += "/";
  return kernel_id.find_first_of(separators) != std::string::npos;
}

// The progress of one poll: the bytes written against the upload's size, as a whole percentage,
// never above 100.
long progress_of(std::uint64_t written, std::size_t upload_size) {
  if (upload_size == 0) return 100;
  const double ratio = static_cast<double>(written) / static_cast<double>(upload_size) * 100.0;
  return ratio >= 100.0 ? 100 : static_cast<long>(ratio);
}

void post(py::object self) {
  py::module_ module = py::module_::import(kModule);
  py::object reply_status = qb::http_status("OK");
  py::dict result;
  result["message"] = "Success.";
  result["result"] = "";

  py::object kernel_id;
  try {
    kernel_id = self.attr("get_body_argument")("kernel_id");
  } catch (py::error_already_set& e) {
    if (!e.matches(qb::import_attr("tornado.web", "MissingArgumentError"))) throw;
    result["message"] = qb::missing_body_member("kernel_id");
    self.attr("_finish_with_result")(qb::http_status("BAD_REQUEST"), result);
    return;
  }
  const std::string kernel_text = py::str(kernel_id).cast<std::string>();
  py::object dag_cabinet = module.attr("dag_cabinet");
  if (!dag_cabinet.contains(kernel_id) || has_separator(kernel_text)) {
    result["message"] = "kernel_id: '" + kernel_text + "' not valid.";
    self.attr("_finish_with_result")(qb::http_status("INTERNAL_SERVER_ERROR"), result);
    return;
  }

  // The current components by identifier; a later duplicate replaces the value at the first's
  // place.
  py::dict components;
  for (py::handle component : dag_cabinet[kernel_id].attr("graph").attr("components")) {
    components[component.attr("identifier")] = component;
  }
  py::object os_path = py::module_::import("os.path");
  py::object target = os_path.attr("join")(module.attr("APP_TEMP_DIRECTORY"), "pipelines",
                                           "pipeline-" + kernel_text);

  // No file under "cache_archive": not caught, the host's own 500.
  py::object upload = py::reinterpret_borrow<py::object>(
      self.attr("request").attr("files")["cache_archive"])[py::int_(0)];
  py::object body = upload["body"];
  const std::size_t upload_size = py::len(body);
  py::object byte_obj = qb::import_attr("io", "BytesIO")(body);

  cache::ProgressEvents progress(self, kernel_id, "import:cache");
  progress.send();

  py::object worker = module.attr("CacheDecompressThread")(py::arg("byte_obj") = byte_obj,
                                                           py::arg("cache_dir") = target,
                                                           py::arg("dag_components") = components);
  worker.attr("start")();
  progress.send("running", 0);

  const int kContinue = 100;
  while (!worker.attr("is_stopped")().cast<bool>()) {
    cache::pause_between_polls();
    if (worker.attr("status_code").cast<int>() == kContinue) {
      progress.send("running",
                    progress_of(worker.attr("unpacked_size").cast<std::uint64_t>(), upload_size));
    }
  }
  worker.attr("join")();

  reply_status = worker.attr("status_code");
  if (reply_status.cast<int>() == 200) {
    result["result"] = target;
    progress.send("successful", 100);
  } else {
    py::object error = worker.attr("err_msg");
    const bool empty = error.is_none() || (PyUnicode_Check(error.ptr()) && py::len(error) == 0);
    // A failure always says something: the status's own phrase where the thread said nothing.
    result["message"] = empty ? py::object(reply_status.attr("phrase")) : error;
  }
  self.attr("_finish_with_result")(reply_status, result);
}

}  // namespace

PYBIND11_MODULE(cache_inbound_api, m) {
  qb::init_module(m);
  m.attr("PIPELINE_JSON") = "pipeline.json";

  py::object api_handler = qb::import_attr("jupyter_server.base.handlers", "APIHandler");
  py::object socket_handler =
      qb::import_attr("zeb_quillo.server.handlers.event_socket", "ZEBQuilloWebSocketHandler");
  // Names taken from other modules, as `from ... import` gives them: looked up here at each call.
  qb::import_into(m, "zeb_quillo.server.handlers.graph_sync_api", "dag_cabinet");
  qb::import_into(m, "zeb_quillo.server.misc.cache_unpacker", "CacheDecompressThread");
  qb::import_into(m, "zeb_quillo_core.common.utils", "APP_TEMP_DIRECTORY");

  py::object cls =
      qb::make_class(m, "CacheImportHandler", py::make_tuple(api_handler), "Cache import handler.");

  qb::add_authenticated_method(cls, "post", &post);

  qb::add_method(
      cls, "_finish_with_result",
      [](py::object self, py::object status_code, py::object result) {
        qb::finish_map(self, status_code, result);
      },
      py::arg("status_code"), py::arg("result"));

  qb::add_transmit(cls, socket_handler);
}
