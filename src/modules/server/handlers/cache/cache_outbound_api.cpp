// zeb_quillo.server.handlers.cache.cache_outbound_api: the cache export. It describes the
// components of a kernel's pipeline that ran successfully and are cached, packs the description
// and their cache folders into a tar.gz archive on the packing thread, reports the progress to
// the kernel's WebSocket connections as "export:cache" events, and sends the archive as a
// download named after the notebook.

#include <Python.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "progress.hpp"
#include "quillo/binding/binding.hpp"
#include "quillo/native/errors.hpp"
#include "quillo/native/file_names.hpp"
#include "quillo/native/files.hpp"
#include "quillo/native/text.hpp"
#include "quillo/native/tree.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;
namespace qn = quillo::native;
namespace cache = quillo::modules::cache;

namespace {

constexpr const char* kPipelineJson = "pipeline.json";
constexpr std::int64_t kChunkSize = 4194304;
constexpr const char* kTransferFailed = "Cannot transfer file data to the client";

// The download name: the notebook's base name without its extension (as the pipeline export
// names its downloads), followed by "-diskcache.tar.gz".
std::string download_name(const std::string& ipynb_name) {
  return std::string(qn::path_stem(ipynb_name)) + "-diskcache.tar.gz";
}

// The text of a native failure as the reply carries it: Python's text of the OSError for a failed
// system call, else the failure's own text.
py::str native_error_text(const std::exception& e) {
  if (const auto* os_error = dynamic_cast<const qn::OsError*>(&e)) {
    return py::str(qb::os_error(os_error->error_number(), qb::fs_text(os_error->path())));
  }
  return qb::fs_text(e.what());
}

// The packing thread's own report of a failed packing.
struct PackingFailed {
  py::object text;
};

// The size of the file at `path`, or -1 when there is none.
std::int64_t file_size(const std::string& path) {
  py::gil_scoped_release release;
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<std::int64_t>(info.st_size);
}

void remove_folder(const std::string& path) {
  py::gil_scoped_release release;
  qn::remove_tree(path);
}

// The progress of the archive against the estimate: the share in percent, computed in double
// precision and truncated toward zero, not capped at 100.
std::int64_t progress_of(std::int64_t current, std::int64_t estimate) {
  if (estimate == 0) throw std::domain_error("division by zero");
  const double share =
      std::trunc(static_cast<double>(current) / static_cast<double>(estimate) * 100.0);
  if (!(std::fabs(share) < 9.0e18)) return share < 0 ? INT64_MIN : INT64_MAX;
  return static_cast<std::int64_t>(share);
}

// ---- the download ------------------------------------------------------------------------------

// One download in progress: the open archive, what is left of it, and the awaitable that the
// host awaits until the download has ended.
struct Download {
  int fd = -1;
  std::uint64_t remaining = 0;
  std::size_t chunk = 0;
  bool headers_sent = false;
  py::object handler;
  py::object done;

  ~Download() {
    if (fd >= 0) ::close(fd);
  }
};

void end_download(const std::shared_ptr<Download>& d, bool close_connection) {
  if (d->fd >= 0) {
    ::close(d->fd);
    d->fd = -1;
  }
  if (close_connection && !d->handler.is_none()) {
    // The reply cannot be completed: drop the connection rather than leave the client waiting for
    // bytes that will never come.
    try {
      d->handler.attr("request").attr("connection").attr("close")();
    } catch (py::error_already_set&) {
    }
  }
  d->handler = py::none();
  if (!py::bool_(d->done.attr("done")())) d->done.attr("set_result")(py::none());
}

// A chunk could not be handed to the connection: the JSON reply while nothing has been sent yet,
// else the connection is closed (its status line and headers are gone already).
void transfer_failed(const std::shared_ptr<Download>& d) {
  if (!d->headers_sent) {
    try {
      d->handler.attr("clear_header")("Content-Disposition");
      d->handler.attr("_finish_with_message")(qb::http_status("INTERNAL_SERVER_ERROR"),
                                              py::str(kTransferFailed));
      end_download(d, false);
      return;
    } catch (py::error_already_set&) {
    }
  }
  end_download(d, true);
}

void pump(const std::shared_ptr<Download>& d);

void on_flushed(const std::shared_ptr<Download>& d, py::object flushed) {
  if (d->handler.is_none()) return;
  if (py::bool_(flushed.attr("cancelled")()) || !flushed.attr("exception")().is_none()) {
    end_download(d, true);  // the client went away
    return;
  }
  try {
    pump(d);
  } catch (py::error_already_set&) {
    end_download(d, true);
  } catch (const std::exception&) {
    end_download(d, true);
  }
}

// Sends the next chunk and returns; the flush's completion sends the one after. So one chunk at
// a time waits in memory, however slowly the client reads.
void pump(const std::shared_ptr<Download>& d) {
  if (py::bool_(d->done.attr("done")())) {  // the host gave up waiting (cancelled)
    end_download(d, true);
    return;
  }
  if (d->remaining == 0) {
    try {
      d->handler.attr("finish")();
    } catch (py::error_already_set&) {
      end_download(d, true);
      return;
    }
    end_download(d, false);
    return;
  }
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(d->remaining, static_cast<std::uint64_t>(d->chunk)));
  std::string buffer(want, '\0');
  ssize_t n;
  {
    py::gil_scoped_release release;
    do {
      n = ::read(d->fd, buffer.data(), want);
    } while (n < 0 && errno == EINTR);
  }
  if (n < 0) throw qn::OsError(errno, "archive");
  if (n == 0) throw std::runtime_error("the archive shrank while it was sent");
  d->remaining -= static_cast<std::uint64_t>(n);
  py::bytes data(buffer.data(), static_cast<std::size_t>(n));
  buffer = std::string();
  py::object flushed;
  try {
    d->handler.attr("write")(data);
    d->headers_sent = true;  // the first flush sends the status line and the headers
    flushed = d->handler.attr("flush")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    transfer_failed(d);
    return;
  }
  std::shared_ptr<Download> keep = d;
  flushed.attr("add_done_callback")(
      py::cpp_function([keep](py::object future) { on_flushed(keep, future); }));
}

}  // namespace

PYBIND11_MODULE(cache_outbound_api, m) {
  qb::init_module(m);

  py::object api_handler = qb::import_attr("jupyter_server.base.handlers", "APIHandler");
  py::object socket_handler =
      qb::import_attr("zeb_quillo.server.handlers.event_socket", "ZEBQuilloWebSocketHandler");
  py::object missing_argument = qb::import_attr("tornado.web", "MissingArgumentError");

  // Names taken from other modules, looked up here at each call as `from ... import` names are.
  qb::import_into(m, "zeb_quillo.server.handlers.graph_sync_api", "dag_cabinet");
  qb::import_into(m, "zeb_quillo.server.misc", "get_dir_size");
  qb::import_into(m, "zeb_quillo.server.misc.cache_packer", "CacheCompressThread");
  qb::import_into(m, "zeb_quillo_core.misc", "ZEBQuilloComponentStatus");
  qb::import_into(m, "zeb_quillo_core.misc", "ZEBQuilloDiskcacheStatus");

  m.attr("PIPELINE_JSON") = py::str(kPipelineJson);
  py::dict meter;
  meter["cache_buffer_size"] = kChunkSize;
  m.attr("CACHE_METER_INFO") = meter;

  py::object cls =
      qb::make_class(m, "CacheExportHandler", py::make_tuple(api_handler), "Cache export handler.");

  qb::add_method(
      cls, "_finish_with_message",
      [](py::object self, py::object status_code, py::object message) {
        qb::finish_map_with_length(self, status_code, qb::message_map(message));
      },
      py::arg("status_code"), py::arg("message"));

  // Starts the download of the file at `artifact_path` under `artifact_name` and returns the
  // awaitable that completes when the download has ended: sent whole, cut short by a failure, or
  // abandoned by the client.
  qb::add_method(
      cls, "_finish_with_artifact",
      [m](py::object self, py::object artifact_name, py::object artifact_path) -> py::object {
        const std::string path = qb::fs_path(artifact_path);
        auto d = std::make_shared<Download>();
        struct stat info;
        {
          py::gil_scoped_release release;
          d->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          if (d->fd >= 0 && ::fstat(d->fd, &info) != 0) {
            ::close(d->fd);
            d->fd = -1;
          }
        }
        if (d->fd < 0) throw qn::OsError(errno, path);
        d->remaining = static_cast<std::uint64_t>(info.st_size);
        const std::int64_t chunk =
            py::int_(m.attr("CACHE_METER_INFO")["cache_buffer_size"]).cast<std::int64_t>();
        d->chunk = static_cast<std::size_t>(std::max<std::int64_t>(chunk, 1));
        d->handler = self;
        d->done = qb::import_attr("asyncio", "get_running_loop")().attr("create_future")();

        self.attr("set_header")("Content-Type", "application/octet-stream");
        self.attr("set_header")("Content-Disposition",
                                "attachment; filename=" +
                                    qn::percent_encode(py::str(artifact_name).cast<std::string>()));
        self.attr("set_header")("Content-Length", py::int_(d->remaining));
        self.attr("set_status")(200);
        try {
          pump(d);
        } catch (...) {
          // Nothing was sent: the caller answers the failure, and not as a download.
          self.attr("clear_header")("Content-Disposition");
          throw;
        }
        return d->done;
      },
      py::arg("artifact_name"), py::arg("artifact_path"));

  qb::add_authenticated_method(cls, "get", [m, missing_argument](py::object self) -> py::object {
    py::object kernel_id;
    py::object ipynb_name;
    try {
      kernel_id = self.attr("get_query_argument")("kernel_id");
      ipynb_name = self.attr("get_query_argument")("ipynb_name");
    } catch (py::error_already_set& e) {
      if (!e.matches(missing_argument)) throw;
      py::object name = e.value().attr("arg_name");
      self.attr("_finish_with_message")(
          qb::http_status("BAD_REQUEST"),
          py::str("{} is required in the parameters of the query.").format(name));
      return py::none();
    }

    py::object cabinet = m.attr("dag_cabinet");
    if (!cabinet.contains(kernel_id)) {
      self.attr("_finish_with_message")(qb::http_status("INTERNAL_SERVER_ERROR"),
                                        py::str("kernel_id: '{}' not valid.").format(kernel_id));
      return py::none();
    }
    py::object pipeline = cabinet[kernel_id];
    py::object components = pipeline.attr("graph").attr("components");
    if (py::len(components) == 0) {
      self.attr("_finish_with_message")(qb::http_status("INTERNAL_SERVER_ERROR"),
                                        py::str("There are no components in this pipeline."));
      return py::none();
    }

    // The description of every component that ran successfully and is cached; a later component
    // with the same identifier replaces the earlier one's entry at its place. Not guarded: a
    // component that cannot be read is the host's error.
    py::object successful = m.attr("ZEBQuilloComponentStatus").attr("SUCCESSFUL");
    py::object cached = m.attr("ZEBQuilloDiskcacheStatus").attr("CACHED");
    py::dict cached_pipeline;
    for (py::handle component : components) {
      if (!py::object(component.attr("execution_status")).equal(successful) ||
          !py::object(component.attr("diskcache_status")).equal(cached)) {
        continue;
      }
      py::list parent_ids;
      for (py::handle parent : component.attr("parents")) {
        parent_ids.append(py::reinterpret_borrow<py::object>(parent)["id"]);
      }
      py::dict entry;
      entry["component_name"] = component.attr("name");
      entry["component_metadata"] = component.attr("metadata").attr("dict")();
      entry["component_cell_code"] = component.attr("code");
      entry["component_cache_dir"] = component.attr("diskcache_dir");
      entry["execution_status"] = component.attr("execution_status");
      entry["parent_ids"] = parent_ids;
      cached_pipeline[component.attr("identifier")] = entry;
    }
    if (cached_pipeline.empty()) {
      self.attr("_finish_with_message")(
          qb::http_status("INTERNAL_SERVER_ERROR"),
          py::str("There is no cache to export in this pipeline. Please run at least one "
                  "component."));
      return py::none();
    }

    const py::str tar_filename(download_name(py::str(ipynb_name).cast<std::string>()));

    cache::ProgressEvents progress(self, kernel_id, "export:cache");

    std::string temp_dir;  // file-system bytes; empty until the folder exists
    py::object thread = py::none();
    // Stops and joins the packing thread, then removes the temporary folder.
    const auto clean_up = [&] {
      if (!thread.is_none()) {
        py::object running = thread;
        thread = py::none();
        running.attr("stop")();
        running.attr("join")();
      }
      if (!temp_dir.empty()) {
        remove_folder(temp_dir);
        temp_dir.clear();
      }
    };

    py::object failure;
    try {
      progress.send();
      py::object os_path = py::module_::import("os.path");
      py::object temp =
          qb::import_attr("tempfile", "mkdtemp")(py::arg("prefix") = "zebquillo-cache-");
      temp_dir = qb::fs_path(temp);
      py::object tarfile_path = os_path.attr("join")(temp, tar_filename);
      const std::string tarfile_bytes = qb::fs_path(tarfile_path);

      py::dict pipeline_info;
      pipeline_info["filepath"] = os_path.attr("join")(temp, m.attr("PIPELINE_JSON"));
      pipeline_info["arcname"] = m.attr("PIPELINE_JSON");
      const std::string description = qb::json_text(cached_pipeline);
      {
        const std::string path = qb::fs_path(pipeline_info["filepath"]);
        py::gil_scoped_release release;
        qn::write_file(path, description);
      }
      std::int64_t estimate_size = static_cast<std::int64_t>(description.size());

      py::list cache_info;
      for (auto [identifier, entry] : cached_pipeline) {
        py::object folder = py::reinterpret_borrow<py::object>(entry)["component_cache_dir"];
        if (folder.is_none()) continue;
        py::dict info;
        info["dirpath"] = folder;
        info["arcname"] = py::str("component-{}").format(identifier);
        cache_info.append(info);
        estimate_size += m.attr("get_dir_size")(py::arg("path") = folder).cast<std::int64_t>();
      }

      py::object packing = m.attr("CacheCompressThread")(py::arg("tarfile_path") = tarfile_path,
                                                         py::arg("pipeline_info") = pipeline_info,
                                                         py::arg("cache_info") = cache_info);
      packing.attr("start")();
      thread = packing;  // only a started thread is stopped and joined on a failure
      progress.send("running", 0);

      std::int64_t current_size = 0;
      for (;;) {
        if (py::bool_(thread.attr("is_stopped")())) {
          thread.attr("join")();
          // A packing that failed leaves no archive, or a truncated one: never offer it.
          py::object packing_error = py::getattr(thread, "_error", py::none());
          if (!packing_error.is_none()) throw PackingFailed{packing_error};
          thread = py::none();
          progress.send("successful", 100);
          py::object download = self.attr("_finish_with_artifact")(tar_filename, tarfile_path);
          // The folder lives until the download has ended, however it ends.
          const std::string folder = temp_dir;
          temp_dir.clear();
          py::cpp_function remove([folder](py::object) { remove_folder(folder); });
          if (!download.is_none() && py::hasattr(download, "add_done_callback")) {
            download.attr("add_done_callback")(remove);
          } else {
            remove(py::none());
          }
          return download;
        }
        const std::int64_t size = file_size(tarfile_bytes);
        if (size < 0) continue;  // not created yet: look again at once
        if (size > current_size) {
          current_size = size;
          progress.send("running", progress_of(current_size, estimate_size));
        }
        cache::pause_between_polls();
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) {
        clean_up();
        throw;
      }
      failure = qb::error_text(e);
    } catch (const PackingFailed& e) {
      failure = py::str(e.text);
    } catch (const std::exception& e) {
      failure = native_error_text(e);
    }

    clean_up();
    progress.send("failed", 0);  // not guarded: a failure here is the host's error reply
    if (py::len(failure) == 0) failure = py::str("the cache export failed");
    self.attr("_finish_with_message")(qb::http_status("INTERNAL_SERVER_ERROR"), failure);
    return py::none();
  });

  qb::add_transmit(cls, socket_handler);
}
