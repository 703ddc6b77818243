// zeb_quillo.server.handlers.graph_sync_api: the pipeline store. `dag_cabinet` keeps the last
// pipeline reported for each kernel; DAGHandler takes a kernel's pipeline events, diffs pipeline
// updates against the stored pipeline, relays each event to the WebSocket connections bound to
// that kernel, and drops the entries and cache folders of kernels that no longer run.

#include <Python.h>

#include <cmath>
#include <initializer_list>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "quillo/binding/binding.hpp"
#include "quillo/native/paths.hpp"
#include "quillo/native/tree.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;

namespace {

constexpr const char* kBodyKeys[] = {"procedure", "status", "msg", "successful"};

py::object http_status(const char* name) {
  return qb::import_attr("http", "HTTPStatus").attr(name);
}

// Texts stay Python text: a value that UTF-8 cannot encode (a lone surrogate) still makes a
// reply, whose JSON text escapes it.
py::dict message(py::handle text) {
  py::dict reply;
  reply["message"] = text;
  return reply;
}

py::dict message(const char* text) { return message(py::str(text)); }

py::str concat(std::initializer_list<py::handle> parts) {
  py::list items;
  for (py::handle part : parts) items.append(part);
  return py::str("").attr("join")(items);
}

bool text_or_null(py::handle value) { return value.is_none() || PyUnicode_Check(value.ptr()); }

// The text of the error being handled, as str(error) gives it; an error without a text of its
// own (str() empty) is named by its type, so a reply never carries an empty message.
py::str error_text(py::error_already_set& e) {
  py::str text(e.value());
  if (py::len(text) > 0) return text;
  return py::str(py::type::of(e.value()).attr("__qualname__"));
}

// Whether a parsed JSON value holds a float that is not finite. Python's JSON reader accepts
// NaN, Infinity and numbers too large for a float (1e999), none of which JSON can carry back out.
bool holds_non_finite(py::handle value) {
  std::vector<py::handle> pending{value};
  while (!pending.empty()) {
    py::handle item = pending.back();
    pending.pop_back();
    if (PyFloat_Check(item.ptr())) {
      if (!std::isfinite(PyFloat_AS_DOUBLE(item.ptr()))) return true;
    } else if (PyDict_Check(item.ptr())) {
      PyObject* key;
      PyObject* child;
      Py_ssize_t pos = 0;
      while (PyDict_Next(item.ptr(), &pos, &key, &child)) pending.push_back(child);
    } else if (PyList_Check(item.ptr())) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(item.ptr()); ++i) {
        pending.push_back(PyList_GET_ITEM(item.ptr(), i));
      }
    }
  }
  return false;
}

constexpr const char* kNonFinite =
    "The body of the request holds a number that is not finite (NaN, Infinity or a number too "
    "large for a float); JSON cannot carry it, so the event is refused.";

// The file-system bytes of a path, or nothing when it can name no file here (an embedded NUL,
// text that the file system's encoding cannot carry).
std::optional<std::string> file_system_name(py::handle path) {
  try {
    return qb::fs_path(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  } catch (const py::value_error&) {
  }
  return std::nullopt;
}

bool is_empty(py::handle changes) {
  return py::len(changes["added"]) == 0 && py::len(changes["revised"]) == 0 &&
         py::len(changes["deleted"]) == 0;
}

}  // namespace

PYBIND11_MODULE(graph_sync_api, m) {
  qb::init_module(m);

  py::object api_handler = qb::import_attr("jupyter_server.base.handlers", "APIHandler");
  py::object socket_handler =
      qb::import_attr("zeb_quillo.server.handlers.event_socket", "ZEBQuilloWebSocketHandler");
  py::object get_graph_delta_info =
      qb::import_attr("zeb_quillo.server.misc.functions", "get_graph_delta_info");
  py::module_::import("zeb_quillo.server.misc.models.graph_delta");
  py::object pipeline_model =
      qb::import_attr("zeb_quillo_core.misc.models", "ZEBQuilloPipelineModel");

  // Kernel id to its last pipeline. One map for the life of the process, changed in place only,
  // so every module that imported it sees each change.
  py::dict dag_cabinet;
  m.attr("dag_cabinet") = dag_cabinet;

  py::object cls = qb::make_class(
      m, "DAGHandler", py::make_tuple(api_handler),
      "A kernel's pipeline: POST takes one pipeline event for the kernel and relays it to the "
      "kernel's WebSocket connections; GET reads the stored pipeline back as an update in which "
      "every component is added.");

  qb::add_method(
      cls, "_finish_with_result",
      [](py::object self, py::object status_code, py::object result) {
        qb::require_map(result, "result");
        qb::finish_json(self, status_code, result);
      },
      py::arg("status_code"), py::arg("result"));

  qb::add_authenticated_method(
      cls, "get",
      [dag_cabinet, pipeline_model, get_graph_delta_info](py::object self, py::str kernel_id) {
        if (!dag_cabinet.contains(kernel_id)) {
          self.attr("_finish_with_result")(
              http_status("BAD_REQUEST"),
              message(concat({py::str("Cannot get dag data in "), kernel_id, py::str(".")})));
          return;
        }
        py::object empty = pipeline_model(py::arg("identifier") = kernel_id);
        py::object update = get_graph_delta_info(empty, dag_cabinet[kernel_id]);
        self.attr("_finish_with_result")(http_status("OK"), update.attr("dict")());
      },
      py::arg("kernel_id"));

  qb::add_authenticated_method(
      cls, "post",
      [dag_cabinet, pipeline_model, get_graph_delta_info](py::object self, py::str kernel_id) {
        py::object reply_status = http_status("OK");
        py::dict reply = message("Success.");

        py::object body = self.attr("get_json_body")();
        if (!PyDict_Check(body.ptr())) {
          // Not caught: the host answers with its own 500.
          throw py::type_error("the body of a pipeline event must be a JSON object, not " +
                               py::str(py::type::of(body).attr("__name__")).cast<std::string>());
        }
        py::dict event = py::reinterpret_borrow<py::dict>(body);
        for (const char* key : kBodyKeys) {
          if (!event.contains(key)) {
            self.attr("_finish_with_result")(
                http_status("BAD_REQUEST"),
                message(py::str(std::string(key) + " is required in the body of the request.")));
            return;
          }
        }
        for (const char* key : {"procedure", "status", "msg"}) {
          if (!text_or_null(event[key])) {
            throw py::type_error(std::string("'") + key + "' must be a string or null");
          }
        }
        py::object successful = event["successful"];
        if (!successful.is_none() && !PyDict_Check(successful.ptr())) {
          throw py::type_error("'successful' must be an object or null");
        }
        // Refused before anything is stored or relayed: the relayed text would not be JSON, and
        // a NaN never equals itself, so an unchanged pipeline would be relayed again and again.
        if (holds_non_finite(event)) {
          self.attr("_finish_with_result")(http_status("BAD_REQUEST"), message(kNonFinite));
          return;
        }

        try {
          py::object msg = event["msg"];
          if (msg.is_none() || py::len(msg) == 0) PyDict_DelItemString(event.ptr(), "msg");

          if (py::object(event["procedure"]).equal(py::str("pipeline:updated")) &&
              py::object(event["status"]).equal(py::str("successful"))) {
            if (successful.is_none()) {
              throw py::type_error("the pipeline of a successful 'pipeline:updated' event is null");
            }
            py::object pipeline = pipeline_model(**successful);
            pipeline.attr("identifier") = kernel_id;
            py::object previous = dag_cabinet.contains(kernel_id)
                                      ? py::object(dag_cabinet[kernel_id])
                                      : pipeline_model(py::arg("identifier") = kernel_id);
            py::object update = get_graph_delta_info(previous, pipeline).attr("dict")();
            event["successful"] = update;  // same place among the keys
            dag_cabinet[kernel_id] = pipeline;
            // Nothing changed: no reply of our own, so the host ends the request with an empty
            // 200; nothing is relayed or pruned.
            if (is_empty(update["updated_components"])) return;
          }

          py::getattr(self, "transmit")(kernel_id, event);
          self.attr("_remove_unused_kernels_on_cabinet")();
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_Exception)) throw;
          reply_status = http_status("INTERNAL_SERVER_ERROR");
          reply = message(error_text(e));
        } catch (const std::exception& e) {
          reply_status = http_status("INTERNAL_SERVER_ERROR");
          reply = message(py::str(*e.what() != '\0' ? e.what() : "Internal error."));
        }
        self.attr("_finish_with_result")(reply_status, reply);
      },
      py::arg("kernel_id"));

  qb::add_method(cls, "_remove_unused_kernels_on_cabinet", [dag_cabinet](py::object self) {
    py::set running;
    for (py::handle kernel : self.attr("kernel_manager").attr("list_kernels")()) {
      running.add(kernel["id"]);
    }
    py::list gone;
    for (auto [kernel_id, pipeline] : dag_cabinet) {
      (void)pipeline;
      if (!running.contains(kernel_id)) gone.append(kernel_id);
    }
    if (gone.empty()) return;

    // Only a folder below the cache root is deleted: the stored folder name comes from the
    // producer's event, and a name pointing elsewhere (or a link leading out of the root) must
    // not make the server delete it. The name's parents are resolved, its last component never:
    // a link there (even one to another kernel's folder inside the root) is left alone, and the
    // removal never follows a link, so it stays within the named folder's own tree.
    py::object os_path = py::module_::import("os.path");
    py::object root = os_path.attr("join")(
        qb::import_attr("zeb_quillo_core.common.utils", "APP_TEMP_DIRECTORY"), "pipelines");
    const std::optional<std::string> root_bytes = file_system_name(root);

    for (py::handle kernel_id : gone) {
      py::object folder = dag_cabinet[kernel_id].attr("diskcache_dir");
      if (!folder.is_none() && !PyUnicode_Check(folder.ptr())) {
        // Not a name at all: the entry goes all the same, so it cannot fail every later prune.
        PyDict_DelItem(dag_cabinet.ptr(), kernel_id.ptr());
        qb::require_text(folder, "diskcache_dir");
      }
      // A name that names no folder here (a NUL byte, text the file system cannot encode)
      // deletes nothing; the entry still goes.
      const std::optional<std::string> named =
          folder.is_none() || !root_bytes ? std::nullopt : file_system_name(folder);
      if (named) {
        py::gil_scoped_release release;
        if (auto inside = quillo::native::resolve_parents_inside(*root_bytes, *named)) {
          (void)quillo::native::remove_tree(*inside, quillo::native::TopLink::kLeave);
        }
      }
      PyDict_DelItem(dag_cabinet.ptr(), kernel_id.ptr());
    }
  });

  qb::add_static_method(
      cls, "transmit",
      [socket_handler](py::object kernel_id, py::object data) {
        qb::require_text(kernel_id, "kernel_id");
        qb::require_map(data, "data");
        py::str text(qb::json_text(data));
        // In registry order, on a snapshot; a connection already closed is skipped and the
        // others still get the text; any other failure of a write reaches the caller.
        qb::send_to_kernel(socket_handler.attr("registry"), kernel_id, text);
      },
      py::arg("kernel_id"), py::arg("data"));
}
