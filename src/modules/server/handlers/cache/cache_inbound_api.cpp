// zeb_quillo.server.handlers.cache.cache_inbound_api: the cache import. An uploaded cache
// archive is handed with the kernel's current components to the unpacking thread, whose progress
// goes to the kernel's WebSocket connections as "import:cache" events; the reply is the thread's
// outcome.
//
// `post` hands the host an awaitable. While the thread reads the archive and compares it with the
// pipeline (work whose time an upload controls beyond its size: the code formatters), the
// handler polls it from the event loop and the server serves other requests meanwhile; once the
// archive fits, the handler lets the thread write and holds the event loop until its reply, as a
// synchronous handler would. Imports run one at a time, in the order they came.

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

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

// One import in progress: what its steps share between the calls of the event loop.
struct Import {
  py::object handler;
  py::object target;
  py::object byte_obj;
  py::dict components;
  std::size_t upload_size = 0;
  py::dict result;
  std::unique_ptr<cache::ProgressEvents> progress;
  py::object worker = py::none();
  bool takes_turns = false;  // the worker waits for its turn to write (a stand-in may not)
  py::object done;  // the awaitable that the host awaits until the reply has been written
};

using ImportPtr = std::shared_ptr<Import>;

constexpr int kContinue = 100;

py::module_ inbound_module() { return py::module_::import(kModule); }

py::object event_loop() { return qb::import_attr("asyncio", "get_running_loop")(); }

template <typename F>
void later(F&& step) {
  const double seconds = std::chrono::duration<double>(cache::kPollPause).count();
  event_loop().attr("call_later")(seconds, py::cpp_function(std::forward<F>(step)));
}

// Imports run one at a time: one that arrives while another runs waits for its end. The running
// flag and the queue of waiting starts are module attributes (they hold Python objects).
void next_import() {
  py::module_ module = inbound_module();
  py::list waiting = module.attr("_imports_waiting");
  if (py::len(waiting) == 0) {
    module.attr("_import_running") = false;
    return;
  }
  py::object start = waiting.attr("pop")(0);
  event_loop().attr("call_soon")(start);
}

// The import slot is free once the thread has ended (a thread that runs on after its request
// failed keeps it).
void release_after(py::object worker) {
  if (worker.is_none() || worker.attr("is_stopped")().cast<bool>()) {
    next_import();
    return;
  }
  later([worker] { release_after(worker); });
}

// A failure of the handler's own steps: the host's own error reply. A thread that waits for its
// turn to write is cancelled (nothing of the archive is written); one that writes runs to its end.
void abandon(const ImportPtr& import, py::error_already_set& e) {
  if (import->takes_turns) {
    try {
      import->worker.attr("_cancel_writing")();
    } catch (py::error_already_set&) {
    }
  }
  if (!import->done.attr("done")().cast<bool>()) import->done.attr("set_exception")(e.value());
  release_after(import->worker);
}

template <typename F>
void guarded(const ImportPtr& import, F&& step) {
  try {
    std::forward<F>(step)();
  } catch (py::error_already_set& e) {
    abandon(import, e);
  }
}

// The thread has ended: the reply is its outcome.
void finish(const ImportPtr& import) {
  py::object worker = import->worker;
  worker.attr("join")();
  py::object reply_status = worker.attr("status_code");
  if (reply_status.cast<int>() == 200) {
    import->result["result"] = import->target;
    import->progress->send("successful", 100);
  } else {
    py::object error = worker.attr("err_msg");
    const bool empty = error.is_none() || (PyUnicode_Check(error.ptr()) && py::len(error) == 0);
    // A failure always says something: the status's own phrase where the thread said nothing.
    import->result["message"] = empty ? py::object(reply_status.attr("phrase")) : error;
  }
  import->handler.attr("_finish_with_result")(reply_status, import->result);
  import->done.attr("set_result")(py::none());
  next_import();
}

void report_progress(const ImportPtr& import) {
  import->progress->send("running",
                         progress_of(import->worker.attr("unpacked_size").cast<std::uint64_t>(),
                                     import->upload_size));
}

// The cache folder is being replaced: the handler holds the event loop from here to its reply,
// so no other request sees or changes the folder half replaced.
void hold_until_done(const ImportPtr& import) {
  py::object worker = import->worker;
  if (worker.attr("status_code").cast<int>() == kContinue) report_progress(import);
  while (!worker.attr("is_stopped")().cast<bool>()) {
    cache::pause_between_polls();
    if (worker.attr("status_code").cast<int>() == kContinue) report_progress(import);
  }
  finish(import);
}

// One poll while the thread reads and compares the archive, the server serving others meanwhile.
void poll(const ImportPtr& import) {
  py::object worker = import->worker;
  if (import->takes_turns && worker.attr("_waits_to_write").cast<bool>()) {
    worker.attr("_allow_writing")();
    hold_until_done(import);
  } else if (worker.attr("status_code").cast<int>() == kContinue) {
    hold_until_done(import);
  } else if (worker.attr("is_stopped")().cast<bool>()) {
    finish(import);
  } else {
    later([import] { guarded(import, [&] { poll(import); }); });
  }
}

void begin(const ImportPtr& import) {
  inbound_module().attr("_import_running") = true;
  import->progress->send();
  py::object worker = inbound_module().attr("CacheDecompressThread")(
      py::arg("byte_obj") = import->byte_obj, py::arg("cache_dir") = import->target,
      py::arg("dag_components") = import->components);
  import->worker = worker;
  import->takes_turns = py::hasattr(worker, "_hold_writing");
  if (import->takes_turns) worker.attr("_hold_writing")();
  worker.attr("start")();
  import->progress->send("running", 0);
  if (worker.attr("is_stopped")().cast<bool>()) {
    finish(import);
  } else {
    later([import] { guarded(import, [&] { poll(import); }); });
  }
}

py::object post(py::object self) {
  py::module_ module = inbound_module();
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
    return py::none();
  }
  const std::string kernel_text = py::str(kernel_id).cast<std::string>();
  py::object dag_cabinet = module.attr("dag_cabinet");
  if (!dag_cabinet.contains(kernel_id) || has_separator(kernel_text)) {
    result["message"] = "kernel_id: '" + kernel_text + "' not valid.";
    self.attr("_finish_with_result")(qb::http_status("INTERNAL_SERVER_ERROR"), result);
    return py::none();
  }

  auto import = std::make_shared<Import>();
  import->handler = self;
  import->result = result;
  // The current components by identifier; a later duplicate replaces the value at the first's
  // place.
  for (py::handle component : dag_cabinet[kernel_id].attr("graph").attr("components")) {
    import->components[component.attr("identifier")] = component;
  }
  py::object os_path = py::module_::import("os.path");
  import->target = os_path.attr("join")(module.attr("APP_TEMP_DIRECTORY"), "pipelines",
                                        "pipeline-" + kernel_text);

  // No file under "cache_archive": not caught, the host's own 500.
  py::object upload = py::reinterpret_borrow<py::object>(
      self.attr("request").attr("files")["cache_archive"])[py::int_(0)];
  py::object body = upload["body"];
  import->upload_size = py::len(body);
  import->byte_obj = qb::import_attr("io", "BytesIO")(body);
  import->progress = std::make_unique<cache::ProgressEvents>(self, kernel_id, "import:cache");
  import->done = event_loop().attr("create_future")();

  if (module.attr("_import_running").cast<bool>()) {
    module.attr("_imports_waiting")
        .attr("append")(py::cpp_function([import] { guarded(import, [&] { begin(import); }); }));
  } else {
    guarded(import, [&] { begin(import); });
  }
  return import->done;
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
  // Whether an import runs, and the starts of those that wait for it to end.
  m.attr("_import_running") = false;
  m.attr("_imports_waiting") = py::list();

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
