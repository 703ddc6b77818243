// zeb_quillo.server.handlers.event_socket: the WebSocket endpoint. Connections bind to a kernel
// with a "kernel:info" message; the pipeline store relays each kernel's events to the
// connections bound to it through `registry`.

#include <Python.h>

#include <optional>
#include <utility>

#include "quillo/binding/binding.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;

namespace {

constexpr const char* kKernelInfo = "kernel:info";

py::dict failed_reply(py::handle procedure, py::handle message) {
  py::dict reply;
  reply["procedure"] = procedure;
  reply["status"] = "failed";
  reply["message"] = message;
  return reply;
}

// A reply to this connection only, written as every send of the socket is (send_text): a
// connection whose peer leaves more than MAX_UNSENT_BYTES unread is closed instead, one that has
// closed meanwhile gets nothing, and a write that the closing fails later is absorbed, so the log
// holds the one warning about the closed connection rather than a traceback per reply.
void reply(py::handle self, py::handle message) { qb::send_text(self, message); }

// The procedure as it goes into the "unsupported" text: a string as it is, anything else as its
// JSON text. Kept as Python text throughout, so a procedure that UTF-8 cannot encode (a lone
// surrogate) still makes a reply; the JSON text of the reply escapes it.
py::str procedure_text(py::handle procedure) {
  if (PyUnicode_Check(procedure.ptr())) return py::reinterpret_borrow<py::str>(procedure);
  return qb::json_str(procedure);
}

// Removes `self` from the registry, keeping the order of the others. Entries whose connection no
// longer exists are dropped on the way: they could not be written to anyway. An entry is told by
// the connection it stands for (a weak proxy's referent), by identity, so the walk runs no Python
// code of a connection class.
void unregister(py::handle registry, py::handle self) {
  py::list kept;
  for (py::handle entry : qb::list_copy(registry)) {
    py::object connection = py::reinterpret_borrow<py::object>(entry);
    if (PyWeakref_Check(entry.ptr())) {
      std::optional<py::object> referent = qb::weak_referent(entry);
      if (!referent) continue;  // gone
      connection = std::move(*referent);
    }
    if (!connection.is(self)) kept.append(entry);
  }
  registry.attr("__setitem__")(py::slice(py::none(), py::none(), py::none()), kept);
}

}  // namespace

PYBIND11_MODULE(event_socket, m) {
  qb::init_module(m);

  py::object logging_mixin = qb::import_attr("zeb_quillo_core.common.mixins", "LoggingMixin");
  py::object websocket_handler = qb::import_attr("tornado.websocket", "WebSocketHandler");
  // Jupyter Server's WebSocket mixin and handler base run the server's own login check in
  // `prepare`, before the upgrade: an unauthenticated handshake gets 403 and no connection.
  py::object websocket_mixin = qb::import_attr("jupyter_server.base.websocket", "WebSocketMixin");
  py::object jupyter_handler = qb::import_attr("jupyter_server.base.handlers", "JupyterHandler");

  // What may wait unsent for one connection, in bytes; read at every send (tests lower it).
  m.attr(qb::kMaxUnsentBytesName) = py::int_(qb::kMaxUnsentBytes);

  py::dict ns;
  ns["registry"] = py::list();
  py::dict annotations;
  annotations["registry"] = "List[ZEBQuilloWebSocketHandler]";
  ns["__annotations__"] = annotations;

  py::object cls = qb::make_class(
      m, "ZEBQuilloWebSocketHandler",
      py::make_tuple(logging_mixin, websocket_handler, websocket_mixin, jupyter_handler),
      "WebSocket endpoint of the front end: binds each connection to a kernel and carries that "
      "kernel's pipeline and cache events.",
      ns);

  qb::add_method(cls, "__init__", [cls](py::object self, py::args args, py::kwargs kwargs) {
    qb::import_attr("builtins", "super")(cls, self).attr("__init__")(*args, **kwargs);
    self.attr("_kernel_id") = py::str("");
  });

  qb::add_method(
      cls, "check_origin",
      [websocket_handler](py::object self, py::object origin) -> bool {
        // tornado hands the handshake's Origin; Jupyter Server's own checks (in `prepare` and
        // the XSRF check, which run for every method) call without one, and then the request's
        // Origin header is the one to check. A request without an Origin is not a cross-origin
        // browser request and passes.
        py::object headers = self.attr("request").attr("headers");
        if (origin.is_none()) {
          origin = headers.attr("get")("Origin");
          if (origin.is_none()) return true;
        }
        // The same-origin rule: the Origin names the request's own host and port.
        py::object netloc =
            qb::import_attr("urllib.parse", "urlparse")(origin).attr("netloc").attr("lower")();
        if (netloc.equal(headers.attr("get")("Host"))) return true;
        // Otherwise tornado's own answer (the origins the application trusts, where it has them).
        return py::bool_(websocket_handler.attr("check_origin")(self, origin));
      },
      py::arg("origin") = py::none());

  py::setattr(cls, "get",
              qb::import_attr("jupyter_server.auth.decorator", "ws_authenticated")(
                  websocket_handler.attr("get")));

  qb::add_method(cls, "open", [cls](py::object self, py::args, py::kwargs) {
    py::list registry = cls.attr("registry");
    registry.append(qb::import_attr("weakref", "proxy")(self));
  });

  qb::add_method(
      cls, "on_message",
      [](py::object self, py::object message) {
        qb::require_text(message, "message");
        py::object payload = qb::import_attr("json", "loads")(message);
        if (!PyDict_Check(payload.ptr()) || !payload.contains("procedure")) {
          reply(self, py::str("The 'procedure' is not defined in the payload."));
          return;
        }
        py::object procedure = payload["procedure"];
        if (!procedure.equal(py::str(kKernelInfo))) {
          py::str text = qb::concat({py::str("'"), procedure_text(procedure),
                                     py::str("' is an unsupported 'procedure'")});
          reply(self, qb::json_str(failed_reply(procedure, text)));
          return;
        }
        py::object msg = payload.attr("get")("msg");
        if (!py::bool_(msg)) {
          reply(self, qb::json_str(failed_reply(
                          procedure, py::str("The 'msg' is not defined in the payload."))));
          return;
        }
        if (!PyDict_Check(msg.ptr()) || !msg.contains("kernel_id")) {
          reply(self, qb::json_str(failed_reply(
                          procedure, py::str("The 'kernel_id' is not defined in the 'msg'."))));
          return;
        }
        py::object kernel_id = msg["kernel_id"];
        self.attr("kernel_id") = kernel_id;
        py::dict ok;
        ok["procedure"] = procedure;
        ok["status"] = "successful";
        ok["kernelID"] = kernel_id;
        reply(self, qb::json_str(ok));
      },
      py::arg("message"));

  qb::add_property(
      cls, "kernel_id", [](py::object self) { return self.attr("_kernel_id"); },
      [](py::object self, py::object value) {
        qb::require_text(value, "kernel_id");
        self.attr("_kernel_id") = value;
      });

  qb::add_method(cls, "on_close", [cls](py::object self) {
    unregister(cls.attr("registry"), self);
  });

  qb::add_class_method(
      cls, "broadcast",
      [](py::object klass, py::object message) {
        qb::require_text(message, "message");
        // A copy of the registry's entries: a write can close a connection that does not read,
        // and its close handling rewrites the registry in place. A connection already closed is
        // skipped; any other failure of a write reaches the caller.
        const py::list snapshot = qb::list_copy(klass.attr("registry"));
        for (py::handle connection : snapshot) qb::send_text(connection, message);
      },
      py::arg("message"));
}
