#pragma once
// One request to the platform through `requests`, bounded as a whole: connecting, sending and
// reading the whole reply end within a deadline, and the reply's body within a size.
//
// requests' (urllib3's) time-outs bound each wait on the socket, so a platform that sends one
// byte now and then could hold the server's event loop for as long as it likes. Here every
// socket that the request opens is handed to a native SocketDeadline, which shuts it down when
// the time has passed; whatever the request was waiting for then ends, and the failure is
// reported as the read time-out that it is.

#include <Python.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <string>

#include "quillo/binding/binding.hpp"
#include "quillo/native/deadline.hpp"

namespace quillo::modules {

namespace py = pybind11;

namespace bounded_request_detail {

// The exchange under way on this thread: the connections it opens are watched by its deadline.
struct Exchange {
  explicit Exchange(std::chrono::steady_clock::duration within) : deadline(within) {}
  native::SocketDeadline deadline;
  py::object pool;  // the connection pool of its latest connection, for the time-out's text
};

inline thread_local Exchange* current = nullptr;

// Sets the exchange of this thread for as long as it lives.
class CurrentExchange {
 public:
  explicit CurrentExchange(Exchange& exchange) { current = &exchange; }
  ~CurrentExchange() { current = nullptr; }
  CurrentExchange(const CurrentExchange&) = delete;
  CurrentExchange& operator=(const CurrentExchange&) = delete;
};

// urllib3's connection classes with their sockets watched, and a requests adapter whose pools
// make such connections (directly or through a proxy). Made once; kept for the life of the
// process in a holder that is never freed.
struct WatchedClasses {
  py::object adapter;
};

inline py::object watched_connection_class(const char* name, py::handle base) {
  py::dict ns;
  ns["__module__"] = "zeb_quillo.server.handlers.tarmo.tarmo_upgrade_api";
  ns["__qualname__"] = name;
  ns["__doc__"] = "A connection whose socket the deadline of the exchange under way watches.";
  py::object cls = binding::import_attr("builtins", "type")(name, py::make_tuple(base), ns);
  binding::add_method(cls, "_new_conn", [cls](py::object self) {
    py::object sock = binding::import_attr("builtins", "super")(cls, self).attr("_new_conn")();
    if (current != nullptr) current->deadline.watch(sock.attr("fileno")().cast<int>());
    return sock;
  });
  return cls;
}

inline const WatchedClasses& watched_classes() {
  static WatchedClasses* classes = nullptr;  // never freed: outlives the interpreter's objects
  if (classes != nullptr) return *classes;
  py::object http = binding::import_attr("urllib3.connection", "HTTPConnection");
  py::object https = binding::import_attr("urllib3.connection", "HTTPSConnection");
  py::dict watched;
  watched[http] = watched_connection_class("WatchedHTTPConnection", http);
  watched[https] = watched_connection_class("WatchedHTTPSConnection", https);

  py::dict ns;
  ns["__module__"] = "zeb_quillo.server.handlers.tarmo.tarmo_upgrade_api";
  ns["__qualname__"] = "WatchedAdapter";
  ns["__doc__"] = "A requests adapter whose connections are watched.";
  py::object adapter = binding::import_attr("builtins", "type")(
      "WatchedAdapter", py::make_tuple(binding::import_attr("requests.adapters", "HTTPAdapter")),
      ns);
  binding::add_method(
      adapter, "get_connection_with_tls_context",
      [adapter, watched](py::object self, py::args args, py::kwargs kwargs) {
        py::object pool = binding::import_attr("builtins", "super")(adapter, self)
                              .attr("get_connection_with_tls_context")(*args, **kwargs);
        py::object made = pool.attr("ConnectionCls");
        if (watched.contains(made)) pool.attr("ConnectionCls") = watched[made];
        if (current != nullptr) current->pool = pool;
        return pool;
      });
  classes = new WatchedClasses{adapter};
  return *classes;
}

// Raises `error` (an exception instance) as a Python exception.
[[noreturn]] inline void raise(py::handle error) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// Reads the whole body of `response` (asked for with stream=True) into its `content`, unless it
// is larger than `max_bytes`: then nothing more is read and false is returned.
inline bool read_whole(py::handle response, std::size_t max_bytes) {
  py::object declared = response.attr("headers").attr("get")("Content-Length", "");
  if (PyUnicode_Check(declared.ptr()) && py::bool_(declared.attr("isdigit")()) &&
      py::int_(declared).cast<double>() > static_cast<double>(max_bytes)) {
    return false;
  }
  py::list chunks;
  std::size_t size = 0;
  for (py::handle chunk : response.attr("iter_content")(64 * 1024)) {
    size += static_cast<std::size_t>(py::len(chunk));
    if (size > max_bytes) return false;
    chunks.append(chunk);
  }
  // Where requests keeps a body it has read, so `content` and `json()` give it.
  response.attr("_content") = py::bytes("").attr("join")(chunks);
  return true;
}

}  // namespace bounded_request_detail

// Sends `method` to `url` with `options` (keyword arguments of requests' Session.request; its
// `timeout` and `stream` are set here) through the module `requests`, and returns the reply with
// its whole body read. The exchange ends within `seconds` (a positive number): past it, it
// raises requests.exceptions.ReadTimeout with urllib3's own wording ("<pool>: Read timed out.
// (read timeout=<seconds>)"), wherever the exchange was; a connection that is not made in that
// time raises requests' connect time-out, as before. A body larger than `max_bytes` raises
// requests.exceptions.RequestException ("The reply of <url> is larger than <max_bytes> bytes.").
// Any other failure is requests' own.
inline py::object request_within(py::handle requests, const char* method, py::handle url,
                                 py::dict options, py::handle seconds, std::size_t max_bytes) {
  namespace detail = bounded_request_detail;
  const double limit = seconds.cast<double>();
  if (!(limit > 0 && std::isfinite(limit))) {
    throw py::value_error("The time-out must be a positive number of seconds.");
  }
  const detail::WatchedClasses& classes = detail::watched_classes();
  detail::Exchange exchange(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(limit)));
  py::object session;
  py::object response;
  bool fits = true;
  // Ends the exchange, whatever happened: the reply and the session closed, the watch over.
  // Returns whether the deadline cut the exchange short.
  auto end = [&]() {
    try {
      if (response) response.attr("close")();
      if (session) session.attr("close")();
    } catch (py::error_already_set&) {
      // Closing a connection that the deadline has shut down: nothing more to free.
    }
    return exchange.deadline.finish();
  };
  auto timed_out = [&]() {
    py::object error = binding::import_attr("urllib3.exceptions", "ReadTimeoutError")(
        exchange.pool, url, binding::concat({py::str("Read timed out. (read timeout="),
                                             py::str(seconds), py::str(")")}));
    detail::raise(requests.attr("exceptions").attr("ReadTimeout")(error));
  };
  try {
    detail::CurrentExchange scope(exchange);
    session = requests.attr("Session")();
    for (const char* prefix : {"http://", "https://"}) {
      session.attr("mount")(prefix, classes.adapter());
    }
    options["timeout"] = seconds;
    options["stream"] = true;
    response = session.attr("request")(method, url, **options);
    fits = detail::read_whole(response, max_bytes);
  } catch (...) {
    if (end()) timed_out();
    throw;
  }
  if (end()) timed_out();
  if (!fits) {
    detail::raise(requests.attr("exceptions").attr("RequestException")(binding::concat(
        {py::str("The reply of "), py::str(url), py::str(" is larger than "),
         py::str(py::int_(max_bytes)), py::str(" bytes.")})));
  }
  return response;
}

}  // namespace quillo::modules
