#include "quillo/binding/binding.hpp"

#include <Python.h>

#include <cstring>
#include <exception>
#include <utility>

#include "quillo/native/errors.hpp"
#include "quillo/native/files.hpp"

namespace quillo::binding {

void init_module(py::module_& m) {
  (void)m;
  // Each module carries its own copy of this library, so the flag is per module; pybind11 tries
  // translators of all modules, and a duplicate registration would only be a second, unused try.
  static bool registered = false;
  if (registered) return;
  registered = true;
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const HttpError& e) {
      py::object http_error = import_attr("tornado.web", "HTTPError");
      // tornado formats log_message with %, so a literal percent sign is doubled.
      std::string message;
      for (const char* c = e.what(); *c != '\0'; ++c) {
        message.push_back(*c);
        if (*c == '%') message.push_back('%');
      }
      py::object instance = http_error(e.status(), py::str(message));
      PyErr_SetObject(http_error.ptr(), instance.ptr());
    } catch (const native::OsError& e) {
      // The path's bytes become text as Python's own file functions make it (os.fsdecode,
      // surrogateescape), so a name that is not UTF-8 still gives an OSError.
      py::object instance = os_error(e.error_number(), fs_text(e.path()));
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
    }
  });
}

py::object import_attr(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

py::object import_into(py::module_& m, const char* module, const char* name) {
  py::object value = import_attr(module, name);
  m.attr(name) = value;
  return value;
}

py::object http_status(const char* name) { return import_attr("http", "HTTPStatus").attr(name); }

py::object make_class(py::module_& m, const char* name, py::tuple bases, const char* doc,
                      py::dict namespace_, py::object metaclass) {
  namespace_["__module__"] = m.attr("__name__");
  namespace_["__qualname__"] = py::str(name);
  namespace_["__doc__"] = doc != nullptr ? py::object(py::str(doc)) : py::object(py::none());
  py::object meta = metaclass.is_none() ? py::object(import_attr("builtins", "type")) : metaclass;
  py::object cls = meta(py::str(name), bases, namespace_);
  m.attr(name) = cls;
  return cls;
}

namespace detail {

std::string qualified(py::handle cls, const char* name) {
  return py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
}

py::object authenticated(py::handle fn, py::handle cls, const char* name) {
  py::object wrapped = import_attr("tornado.web", "authenticated")(fn);
  wrapped.attr("__name__") = py::str(name);
  wrapped.attr("__qualname__") = py::str(qualified(cls, name));
  wrapped.attr("__module__") = cls.attr("__module__");
  return wrapped;
}

py::object abstract(py::handle fn, py::handle cls) {
  py::dict namespace_;
  namespace_["__isabstractmethod__"] = true;
  namespace_["__slots__"] = py::make_tuple("__func__");
  namespace_["__module__"] = cls.attr("__module__");
  namespace_["__qualname__"] = "abstractmethod";
  py::object descriptor_type =
      import_attr("builtins", "type")("abstractmethod", py::make_tuple(), namespace_);
  // Read on the class it stays itself, so that subclasses still see an abstract method; read on
  // an instance it is the bound function.
  py::cpp_function get(
      [](py::object self, py::object instance, py::object owner) -> py::object {
        if (instance.is_none()) return self;
        return self.attr("__func__").attr("__get__")(instance, owner);
      },
      py::name("__get__"), py::is_method(descriptor_type), py::arg("instance"),
      py::arg("owner") = py::none());
  py::setattr(descriptor_type, "__get__", get);
  py::cpp_function call(
      [](py::object self, py::args args, py::kwargs kwargs) -> py::object {
        return self.attr("__func__")(*args, **kwargs);
      },
      py::name("__call__"), py::is_method(descriptor_type));
  py::setattr(descriptor_type, "__call__", call);
  py::object descriptor = descriptor_type();
  descriptor.attr("__func__") = fn;
  return descriptor;
}

}  // namespace detail

void update_abstract_methods(py::handle cls) { import_attr("abc", "update_abstractmethods")(cls); }

void init_stop_event(py::handle self) {
  self.attr("_stop_event") = import_attr("threading", "Event")();
}

void add_stop_control(py::handle cls) {
  add_method(
      cls, "stop", [](py::object self) { self.attr("_stop_event").attr("set")(); },
      py::doc("Stop execution."));
  add_method(
      cls, "is_stopped",
      [](py::object self) -> bool {
        return py::bool_(self.attr("_stop_event").attr("is_set")()).cast<bool>();
      },
      py::doc("Check if execution is stopped."));
}

py::str json_str(py::handle value) { return import_attr("json", "dumps")(value); }

std::string json_text(py::handle value) { return std::string(utf8_view(json_str(value))); }

void finish_json(py::handle handler, py::handle status, py::handle result) {
  const py::str text = json_str(result);
  handler.attr("set_header")("Content-Type", "application/json");
  handler.attr("set_header")("Content-Length", utf8_view(text).size());
  handler.attr("set_status")(status);
  handler.attr("finish")(text);
}

void finish_with_result(py::handle handler, py::object status, py::object result) {
  handler.attr("_finish_with_result")(py::arg("status_code") = std::move(status),
                                      py::arg("result") = std::move(result));
}

void finish_map(py::handle handler, py::handle status, py::handle result) {
  handler.attr("set_status")(status);
  handler.attr("finish")(result);
}

void finish_map_with_length(py::handle handler, py::handle status, py::handle result) {
  const py::str json = json_str(result);
  const std::string_view text = utf8_view(json);
  std::size_t length = text.size();
  for (auto at = text.find("</"); at != text.npos; at = text.find("</", at + 2)) ++length;
  handler.attr("set_header")("Content-Length", length);
  finish_map(handler, status, result);
}

py::dict message_map(py::handle text) {
  py::dict reply;
  reply["message"] = text;
  return reply;
}

py::object os_error(int error_number, py::handle filename) {
  return import_attr("builtins", "OSError")(error_number, std::strerror(error_number), filename);
}

py::str concat(std::initializer_list<py::handle> parts) {
  py::list items;
  for (py::handle part : parts) items.append(part);
  PyObject* joined = PyUnicode_Join(py::str("").ptr(), items.ptr());
  if (joined == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(joined);
}

namespace {

py::list owned_list(PyObject* list) {
  if (list == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(list);
}

}  // namespace

py::list list_copy(py::handle sequence) { return owned_list(PySequence_List(sequence.ptr())); }

py::list items_copy(py::handle dict) {
  require_map(dict, "the map to copy");
  return owned_list(PyDict_Items(dict.ptr()));
}

py::list keys_copy(py::handle dict) {
  require_map(dict, "the map to copy");
  return owned_list(PyDict_Keys(dict.ptr()));
}

std::optional<py::object> weak_referent(py::handle weak) {
#if PY_VERSION_HEX >= 0x030D0000
  // A strong reference of our own: the object cannot go while the caller holds it.
  PyObject* referent = nullptr;
  if (PyWeakref_GetRef(weak.ptr(), &referent) < 0) throw py::error_already_set();
  if (referent == nullptr) return std::nullopt;
  return py::reinterpret_steal<py::object>(referent);
#else
  // Before 3.13 there is only the borrowed form (PyWeakref_GetObject, which 3.15 removed); the
  // reference taken here makes it the same strong one.
  PyObject* referent = PyWeakref_GetObject(weak.ptr());
  if (referent == nullptr) throw py::error_already_set();
  if (referent == Py_None) return std::nullopt;
  return py::reinterpret_borrow<py::object>(referent);
#endif
}

std::string type_name(py::handle value) {
  return py::str(py::type::of(value).attr("__name__")).cast<std::string>();
}

py::str error_text(py::error_already_set& e) {
  py::str text(e.value());
  if (py::len(text) == 0) return py::str(py::type::of(e.value()).attr("__name__"));
  return text;
}

void require_text(py::handle value, const char* what) {
  if (!PyUnicode_Check(value.ptr())) {
    throw py::type_error(std::string(what) + " must be str, not " + type_name(value));
  }
}

void require_map(py::handle value, const char* what) {
  if (!PyDict_Check(value.ptr())) {
    throw py::type_error(std::string(what) + " must be dict, not " + type_name(value));
  }
}

std::string fs_path(py::handle path) {
  std::string encoded = import_attr("os", "fsencode")(path).cast<std::string>();
  if (encoded.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
  return encoded;
}

py::str fs_text(std::string_view bytes) {
  PyObject* text =
      PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

std::string_view utf8_view(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

std::string utf8_bytes_with_surrogates(py::handle text) {
  PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
  if (bytes == nullptr) throw py::error_already_set();
  py::bytes owner = py::reinterpret_steal<py::bytes>(bytes);
  return std::string(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
}

py::str utf8_text(std::string_view bytes) {
  PyObject* text =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

std::optional<std::string> fs_path_if_named(py::handle path) {
  try {
    return fs_path(path);
  } catch (const py::value_error&) {
    return std::nullopt;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError)) return std::nullopt;
    throw;
  }
}

bool path_exists(py::handle path) {
  std::optional<std::string> encoded;
  try {
    encoded = fs_path_if_named(path);
  } catch (const py::error_already_set&) {
    return false;
  }
  if (!encoded) return false;
  py::gil_scoped_release release;
  return native::exists(*encoded);
}

namespace {

// Retrieves the outcome of a finished write so that a failure after the peer went away is not
// reported as "Task exception was never retrieved".
void absorb_later_failure(py::handle future) {
  if (future.is_none() || !py::hasattr(future, "add_done_callback")) return;
  future.attr("add_done_callback")(py::cpp_function([](py::object done) {
    if (!py::bool_(done.attr("cancelled")())) (void)done.attr("exception")();
  }));
}

}  // namespace

namespace {

// The bytes that `text` becomes on the wire, before framing: its UTF-8 length (bytes: their
// length). A str that UTF-8 cannot carry is counted by its characters; its write fails anyway.
std::size_t message_size(py::handle text) {
  PyObject* object = text.ptr();
  if (PyBytes_Check(object)) return static_cast<std::size_t>(PyBytes_GET_SIZE(object));
  if (!PyUnicode_Check(object)) return 0;
  if (PyUnicode_IS_ASCII(object)) return static_cast<std::size_t>(PyUnicode_GET_LENGTH(object));
  Py_ssize_t size = 0;
  if (PyUnicode_AsUTF8AndSize(object, &size) == nullptr) {
    PyErr_Clear();
    return static_cast<std::size_t>(PyUnicode_GET_LENGTH(object));
  }
  return static_cast<std::size_t>(size);
}

// MAX_UNSENT_BYTES as the event socket's module holds it now (a negative value counts as 0).
std::size_t max_unsent_bytes() {
  const long long limit =
      py::module_::import(kEventSocketModule).attr(kMaxUnsentBytesName).cast<long long>();
  return limit < 0 ? 0 : static_cast<std::size_t>(limit);
}

}  // namespace

bool close_if_backlogged(py::handle connection, py::handle text) {
  py::object stream;
  try {
    // A connection that has no WebSocket stream of tornado's (closed, or not tornado's at all)
    // holds nothing back here: its write decides.
    py::object protocol = py::getattr(connection, "ws_connection", py::none());
    if (protocol.is_none()) return false;
    stream = py::getattr(protocol, "stream", py::none());
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ReferenceError)) return false;  // the connection no longer exists
    throw;
  }
  if (stream.is_none()) return false;
  // tornado's own buffer of what the stream was given and the socket has not yet taken; a closed
  // stream has dropped it.
  py::object buffered = py::getattr(stream, "_write_buffer", py::none());
  if (buffered.is_none()) return false;
  const std::size_t unsent = py::len(buffered);
  const std::size_t limit = max_unsent_bytes();
  const std::size_t size = message_size(text);
  if (unsent <= limit && size <= limit - unsent) return false;
  py::object log = py::getattr(connection, "log", py::none());
  if (!log.is_none()) {
    log.attr("warning")(
        "Closing a connection of the event socket: its peer does not read what it is sent (%d "
        "bytes wait unsent, %d more to send, at most %d may wait).",
        unsent, size, limit);
  }
  // The host's own handling of a connection that went away: the stream is closed at once (its
  // buffer freed), then `on_close` runs, which takes the connection out of the registry.
  connection.attr("on_connection_close")();
  return true;
}

bool send_text(py::handle connection, py::handle text) {
  try {
    if (close_if_backlogged(connection, text)) return false;
    py::object future = connection.attr("write_message")(text);
    absorb_later_failure(future);
    return true;
  } catch (py::error_already_set& e) {
    if (e.matches(import_attr("tornado.websocket", "WebSocketClosedError")) ||
        e.matches(PyExc_ReferenceError)) {
      return false;
    }
    throw;
  }
}

int send_to_kernel(py::handle registry, py::handle kernel_id, py::handle text) {
  // A copy of the registry's entries: closing a connection that does not read (send_text)
  // runs the host's close handling, which rewrites the registry in place. A connection that
  // opens meanwhile gets the next event; one that closes meanwhile is skipped by send_text.
  const py::list snapshot = list_copy(registry);
  int sent = 0;
  for (py::handle connection : snapshot) {
    py::object bound;
    try {
      bound = connection.attr("kernel_id");
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_ReferenceError)) continue;  // the connection no longer exists
      throw;
    }
    if (!bound.equal(kernel_id)) continue;
    if (send_text(connection, text)) ++sent;
  }
  return sent;
}

void add_transmit(py::handle cls, py::object socket_handler) {
  add_static_method(
      cls, "transmit",
      [socket_handler](py::object kernel_id, py::object data) {
        require_text(kernel_id, "kernel_id");
        require_map(data, "data");
        send_to_kernel(socket_handler.attr("registry"), kernel_id, json_str(data));
      },
      py::arg("kernel_id"), py::arg("data"));
}

}  // namespace quillo::binding
