// zeb_quillo.server.handlers.cache.cache_inbound_api: the cache import. An uploaded cache
// archive is handed with the kernel's current components to the unpacking thread, whose progress
// goes to the kernel's WebSocket connections as "import:cache" events; the reply is the thread's
// outcome.
//
// `post` hands the host an awaitable. The thread reads the archive, compares it with the pipeline
// and stages what it will write while the server serves other requests; it tells the handler at
// once when it waits for its turn to write and when it ends. At the turn the handler, on the
// event loop, checks that the kernel is still stored and that what the comparison read of its
// pipeline (the described components, their code and parents) still holds, and lets the thread
// rename what it staged into place (or cancels it), holding the loop only for those renames.
// Imports run one at a time, in the order they came; a bounded number may wait, and one whose
// client has gone before its turn is dropped.

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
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

// The texts of imports that the server does not carry out.
constexpr const char* kChanged =
    "The kernel's pipeline changed while this archive was being imported: nothing of it was "
    "written. Import it again.";
constexpr const char* kGone = "The client went away before its cache import began.";

// How many imports may wait behind the running one (a module attribute, read at each request):
// each holds its upload in memory until its turn.
constexpr long kMaxWaitingImports = 4;
constexpr const char* kMaxWaitingImportsName = "MAX_WAITING_IMPORTS";

// One import in progress: what its steps share between the calls of the event loop.
struct Import {
  py::object handler;
  py::object kernel_id;
  std::string kernel_text;
  py::object target;
  py::object byte_obj;
  std::size_t upload_size = 0;
  py::dict result;
  std::unique_ptr<cache::ProgressEvents> progress;
  py::object worker = py::none();
  py::object tick = py::none();  // the pending timer of the progress polls
  bool finished = false;             // answered, or given up
  py::object done;  // the awaitable that the host awaits until the reply has been written
};

using ImportPtr = std::shared_ptr<Import>;

constexpr int kContinue = 100;

// The imports of this process: one runs at a time, those that came meanwhile wait in order.
// Never destroyed: it holds Python objects, which must not be freed after the interpreter.
struct ImportQueue {
  bool running = false;
  std::deque<ImportPtr> waiting;
};

ImportQueue& imports() {
  static ImportQueue* queue = new ImportQueue;
  return *queue;
}

py::module_ inbound_module() { return py::module_::import(kModule); }

py::object event_loop() { return qb::import_attr("asyncio", "get_running_loop")(); }

template <typename F>
py::object later(F&& step) {
  const double seconds = std::chrono::duration<double>(cache::kPollPause).count();
  return event_loop().attr("call_later")(seconds, py::cpp_function(std::forward<F>(step)));
}

void begin(const ImportPtr& import);

// A failure that no step may let escape: what the loop's callbacks run must not end in a slot
// that is never freed or a request that is never answered.
template <typename F>
void never_failing(F&& step) {
  try {
    std::forward<F>(step)();
  } catch (...) {
    PyErr_Clear();
  }
}

// The next waiting import starts (one whose client went away has left the queue already).
void next_import() {
  ImportQueue& queue = imports();
  if (queue.waiting.empty()) {
    queue.running = false;
    return;
  }
  ImportPtr next = queue.waiting.front();
  queue.waiting.pop_front();
  queue.running = true;
  event_loop().attr("call_soon")(py::cpp_function([next] { begin(next); }));
}

// The import slot is free once the thread has ended (a thread that runs on after its request
// failed keeps it).
void release_after(py::object worker) {
  bool ended = true;
  never_failing([&] { ended = worker.is_none() || worker.attr("is_stopped")().cast<bool>(); });
  try {
    if (ended) {
      next_import();
    } else {
      later([worker] { release_after(worker); });
    }
  } catch (...) {
    // Nothing can start now: the slot is free for the next request.
    PyErr_Clear();
    imports().running = false;
  }
}

void stop_ticking(const ImportPtr& import) {
  if (import->tick.is_none()) return;
  never_failing([&] { import->tick.attr("cancel")(); });
  import->tick = py::none();
}

// A failure of the handler's own steps, Python's or C++'s: the host's own error reply. A thread
// that waits for its turn to write is cancelled (nothing of the archive is written); one that
// writes runs to its end, and the slot is free once it has.
void abandon(const ImportPtr& import, py::object error) {
  import->finished = true;
  stop_ticking(import);
  never_failing([&] {
    if (!import->worker.is_none()) import->worker.attr("_cancel_writing")();
  });
  never_failing([&] {
    if (!import->done.attr("done")().cast<bool>()) import->done.attr("set_exception")(error);
  });
  release_after(import->worker);
}

// A RuntimeError that carries `text` (made valid UTF-8 where it is not).
py::object runtime_error(const char* text) {
  PyObject* message =
      PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
  if (message == nullptr) {
    PyErr_Clear();
    message = PyUnicode_FromString("the cache import failed");
  }
  PyObject* error = PyObject_CallOneArg(PyExc_RuntimeError, message);
  Py_DECREF(message);
  if (error == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(error);
}

template <typename F>
void guarded(const ImportPtr& import, F&& step) {
  try {
    std::forward<F>(step)();
  } catch (py::error_already_set& e) {
    py::object error = e.value();
    abandon(import, error);
  } catch (const std::exception& e) {
    abandon(import, runtime_error(e.what()));
  } catch (...) {
    abandon(import, runtime_error("the cache import failed"));
  }
}

// The request is answered: the slot goes to the next import once the thread has ended.
void complete(const ImportPtr& import, py::object status) {
  import->finished = true;
  stop_ticking(import);
  import->handler.attr("_finish_with_result")(status, import->result);
  import->done.attr("set_result")(py::none());
  release_after(import->worker);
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
  complete(import, reply_status);
}

// The thread waits for its turn to write, everything staged: the server's event loop holds from
// here until the thread has ended, which takes only renames. The kernel must still be stored, and
// the comparison must read the same of its pipeline as it did (edits of components that the
// archive does not describe, or of a status, change nothing); otherwise nothing is written.
void take_turn(const ImportPtr& import) {
  py::object worker = import->worker;
  py::object dag_cabinet = inbound_module().attr("dag_cabinet");
  const char* refusal = nullptr;
  py::object refusal_status;
  if (!dag_cabinet.contains(import->kernel_id)) {
    refusal_status = qb::http_status("INTERNAL_SERVER_ERROR");
  } else if (!worker.attr("_fits_still")(dag_cabinet[import->kernel_id]).cast<bool>()) {
    refusal = kChanged;
    refusal_status = qb::http_status("CONFLICT");
  }
  if (!refusal_status) {
    worker.attr("_allow_writing")();
    finish(import);
    return;
  }
  worker.attr("_cancel_writing")();
  worker.attr("join")();
  import->result["message"] = refusal != nullptr
                                  ? py::str(refusal)
                                  : py::str("kernel_id: '" + import->kernel_text + "' not valid.");
  complete(import, refusal_status);
}

void report_progress(const ImportPtr& import) {
  import->progress->send(
      "running",
      progress_of(import->worker.attr("unpacked_size").cast<std::uint64_t>(), import->upload_size));
}

// What the handler does when the thread's state may have changed: its turn, or its end.
void step(const ImportPtr& import) {
  if (import->finished) return;
  py::object worker = import->worker;
  if (worker.attr("_waits_to_write").cast<bool>()) {
    take_turn(import);
  } else if (worker.attr("is_stopped")().cast<bool>()) {
    finish(import);
  }
}

void schedule_tick(const ImportPtr& import);

// The poll every kPollPause while the thread runs: the progress while it writes (the status
// 100), and its turn where it could not be taken when the thread told of it (an emptying of the
// cache root in place was moving its entries).
void tick(const ImportPtr& import) {
  import->tick = py::none();
  if (import->finished) return;
  if (import->worker.attr("status_code").cast<int>() == kContinue) report_progress(import);
  step(import);
  if (!import->finished) schedule_tick(import);
}

// The next poll, kPollPause from now.
void schedule_tick(const ImportPtr& import) {
  import->tick = later([import] { guarded(import, [&] { tick(import); }); });
}

void begin(const ImportPtr& import) {
  guarded(import, [&] {
    // The components as they are now, when the import begins.
    py::object dag_cabinet = inbound_module().attr("dag_cabinet");
    if (!dag_cabinet.contains(import->kernel_id)) {
      import->result["message"] = "kernel_id: '" + import->kernel_text + "' not valid.";
      complete(import, qb::http_status("INTERNAL_SERVER_ERROR"));
      return;
    }
    py::object stored = dag_cabinet[import->kernel_id];
    py::dict components;
    // The current components by identifier; a later duplicate replaces the value at the first's
    // place.
    for (py::handle component : qb::list_copy(stored.attr("graph").attr("components"))) {
      components[component.attr("identifier")] = component;
    }

    import->progress->send();
    py::object worker = inbound_module().attr("CacheDecompressThread")(
        py::arg("byte_obj") = import->byte_obj, py::arg("cache_dir") = import->target,
        py::arg("dag_components") = components);
    import->worker = worker;
    worker.attr("_hold_writing")();
    // The thread tells the handler at once when it waits for its turn or ends.
    std::weak_ptr<Import> weak = import;
    py::cpp_function wake([weak] {
      if (ImportPtr alive = weak.lock()) guarded(alive, [&] { step(alive); });
    });
    worker.attr("_on_change") =
        qb::import_attr("functools", "partial")(event_loop().attr("call_soon_threadsafe"), wake);
    worker.attr("start")();
    import->progress->send("running", 0);
    if (worker.attr("is_stopped")().cast<bool>()) {
      finish(import);
    } else {
      schedule_tick(import);
    }
  });
}

// The client of a request went away: an import of it that still waits for its turn is dropped.
void on_connection_close(py::object self) {
  qb::import_attr("jupyter_server.base.handlers", "APIHandler").attr("on_connection_close")(self);
  ImportQueue& queue = imports();
  for (auto it = queue.waiting.begin(); it != queue.waiting.end(); ++it) {
    if (!(*it)->handler.is(self)) continue;
    ImportPtr import = *it;
    queue.waiting.erase(it);
    import->finished = true;
    import->result["message"] = kGone;
    never_failing([&] {
      import->handler.attr("_finish_with_result")(qb::http_status("SERVICE_UNAVAILABLE"),
                                                  import->result);
    });
    never_failing([&] { import->done.attr("set_result")(py::none()); });
    return;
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
  import->kernel_id = kernel_id;
  import->kernel_text = kernel_text;
  import->result = result;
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

  ImportQueue& queue = imports();
  if (queue.running) {
    const long bound = py::int_(module.attr(kMaxWaitingImportsName)).cast<long>();
    if (static_cast<long>(queue.waiting.size()) >= bound) {
      result["message"] =
          "The server is busy with other cache imports, and no more may wait for "
          "their turn (at most " +
          std::to_string(bound) + "). Try again later.";
      self.attr("_finish_with_result")(qb::http_status("SERVICE_UNAVAILABLE"), result);
      return py::none();
    }
    import->done = event_loop().attr("create_future")();
    queue.waiting.push_back(import);
  } else {
    import->done = event_loop().attr("create_future")();
    queue.running = true;
    begin(import);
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
  m.attr(kMaxWaitingImportsName) = py::int_(kMaxWaitingImports);

  py::object cls =
      qb::make_class(m, "CacheImportHandler", py::make_tuple(api_handler), "Cache import handler.");

  qb::add_authenticated_method(cls, "post", &post);
  qb::add_method(cls, "on_connection_close", &on_connection_close);

  qb::add_method(
      cls, "_finish_with_result",
      [](py::object self, py::object status_code, py::object result) {
        qb::finish_map(self, status_code, result);
      },
      py::arg("status_code"), py::arg("result"));

  qb::add_transmit(cls, socket_handler);
}
