#pragma once
// The one way this project makes Python classes and replies from C++.
//
// pybind11's py::class_ cannot derive from a Python class, and the host needs real subclasses of
// APIHandler, WebSocketHandler, threading.Thread and the like. So a class is made by calling
// Python's `type(name, bases, namespace)` and each method is attached as a pybind11 function
// bound with py::is_method, which makes it take `self` like a Python function would.

#include <pybind11/pybind11.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace quillo::binding {

namespace py = pybind11;

// An error that carries an HTTP status. Thrown from a handler method, it reaches tornado as
// tornado.web.HTTPError(status, message), so the host writes its own error reply.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// Call first in every module's entry point: registers the exception translations (HttpError to
// tornado.web.HTTPError, native OsError to the matching OSError subclass).
void init_module(py::module_& m);

// `from module import name`.
py::object import_attr(const char* module, const char* name);

// `from module import name` into the module `m`: the object becomes the attribute `name` of `m`,
// where the module's code looks it up at each call (so replacing that attribute works as it does
// for Python code), and is returned.
py::object import_into(py::module_& m, const char* module, const char* name);

// http.HTTPStatus.<name>, for example http_status("BAD_REQUEST").
py::object http_status(const char* name);

// Makes a class `name` in module `m` from `bases` through `metaclass` (default: `type`, which
// hands over to the bases' own metaclass where they have one), sets `__module__`, `__qualname__`
// and `__doc__`, stores it as an attribute of `m` and returns it. `namespace_` may hold class
// attributes and annotations.
py::object make_class(py::module_& m, const char* name, py::tuple bases, const char* doc,
                      py::dict namespace_ = py::dict(), py::object metaclass = py::none());

namespace detail {
std::string qualified(py::handle cls, const char* name);
py::object authenticated(py::handle fn, py::handle cls, const char* name);
py::object abstract(py::handle fn, py::handle cls);
}  // namespace detail

// Instance method: `f` takes the instance (py::object) first. Name further arguments with
// py::arg, since tornado passes URL groups as keywords.
// An `__init__` is attached under the internal name "_init": pybind11 treats a function named
// "__init__" as a constructor of its own classes and would write into the instance as if it
// were one.
template <typename F, typename... Extra>
void add_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  const bool init = std::string_view(name) == "__init__";
  py::cpp_function fn(std::forward<F>(f), py::name(init ? "_init" : name), py::is_method(cls),
                      extra...);
  py::setattr(cls, name, fn);
}

// Instance method behind tornado.web.authenticated: an HTTP verb of a handler.
template <typename F, typename... Extra>
void add_authenticated_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  py::cpp_function fn(std::forward<F>(f), py::name(name), py::is_method(cls), extra...);
  py::setattr(cls, name, detail::authenticated(fn, cls, name));
}

// Abstract instance method of a class whose metaclass is abc.ABCMeta: the class, and every
// subclass that does not supply the method, cannot be instantiated. abc.abstractmethod cannot
// mark a pybind11 function, so the function sits behind a descriptor that says it is abstract
// and binds like the function itself.
template <typename F, typename... Extra>
void add_abstract_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  py::cpp_function fn(std::forward<F>(f), py::name(name), py::is_method(cls), extra...);
  py::setattr(cls, name, detail::abstract(fn, cls));
  import_attr("abc", "update_abstractmethods")(cls);
}

// Recounts the abstract methods of an abc.ABCMeta class after methods were attached to it (the
// metaclass counts them only when it makes the class): call after supplying an inherited
// abstract method.
void update_abstract_methods(py::handle cls);

template <typename F, typename... Extra>
void add_static_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
  py::setattr(cls, name, py::module_::import("builtins").attr("staticmethod")(fn));
}

// Class method: `f` takes the class (py::object) first; where the other arguments are named,
// the class argument is named "cls".
template <typename F, typename... Extra>
void add_class_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  py::cpp_function fn;
  if constexpr ((std::is_same_v<Extra, py::arg> || ...)) {
    fn = py::cpp_function(std::forward<F>(f), py::name(name), py::arg("cls"), extra...);
  } else {
    fn = py::cpp_function(std::forward<F>(f), py::name(name), extra...);
  }
  py::setattr(cls, name, py::module_::import("builtins").attr("classmethod")(fn));
}

// ---- worker threads ---------------------------------------------------------------------------
//
// A worker thread is a subclass of threading.Thread whose `__init__` calls init_stop_event(self)
// and whose class gets add_stop_control: `stop` ("Stop execution.") sets the instance's
// `_stop_event`, `is_stopped` ("Check if execution is stopped.") reads it. Its `run` wraps its
// work in run_until_stopped, so a handler polling `is_stopped` learns when the run has ended.

void init_stop_event(py::handle self);
void add_stop_control(py::handle cls);

// The frame of a worker thread's `run`: clears the stop event, runs `work`, and calls the
// instance's `stop` once the work has ended, also when it raises (the exception then passes on),
// so no handler is left polling a thread that is gone. When something escapes the work's own
// failure handling, `escaped` first records that the run failed, so that a caller reading the
// thread's results afterwards never takes an unfinished run for a successful one.
template <typename F, typename G>
void run_until_stopped(py::handle self, F&& work, G&& escaped) {
  self.attr("_stop_event").attr("clear")();
  try {
    std::forward<F>(work)();
  } catch (...) {
    try {
      std::forward<G>(escaped)();
    } catch (...) {
      // The escaping exception is the one to report.
    }
    self.attr("stop")();
    throw;
  }
  self.attr("stop")();
}

// Read-only property; `getter` takes the instance.
template <typename G>
void add_property(py::handle cls, const char* name, G&& getter) {
  py::cpp_function get(std::forward<G>(getter), py::name(name));
  py::setattr(cls, name, py::module_::import("builtins").attr("property")(get));
}

// Read-write property; `setter` takes the instance and the new value.
template <typename G, typename S>
void add_property(py::handle cls, const char* name, G&& getter, S&& setter) {
  py::cpp_function get(std::forward<G>(getter), py::name(name));
  py::cpp_function set(std::forward<S>(setter), py::name(name));
  py::setattr(cls, name, py::module_::import("builtins").attr("property")(get, set));
}

// Pauses Python's automatic cyclic garbage collection while it lives, and resumes it only if it
// was running. For work that makes many objects free of cycles (models, maps and lists freed by
// their reference counts) or fills large new containers: a collection in the middle of it would
// walk them, and with them the whole server's heap, for nothing.
class PausedCollector {
 public:
  PausedCollector() : was_enabled_(PyGC_Disable() != 0) {}
  ~PausedCollector() {
    if (was_enabled_) PyGC_Enable();
  }
  PausedCollector(const PausedCollector&) = delete;
  PausedCollector& operator=(const PausedCollector&) = delete;

 private:
  bool was_enabled_;
};

// The JSON text of a value in the house form: Python's json.dumps with its defaults (", " and
// ": " separators, key order kept, every non-ASCII character as a \u escape).
std::string json_text(py::handle value);
// The same text as a Python str, for a caller that hands it on to Python (a WebSocket write, a
// reply body) without a copy through C++.
py::str json_str(py::handle value);

// The house JSON reply: Content-Type "application/json", Content-Length of the JSON text, the
// status, and the request finished with the text.
void finish_json(py::handle handler, py::handle status, py::handle result);

// Ends the request through the handler's own `_finish_with_result`, named arguments `status_code`
// and `result`, looked up on the instance at each call (a subclass's own answers).
void finish_with_result(py::handle handler, py::object status, py::object result);

// Sets the status and finishes with the map itself: the host writes it as JSON (with "</"
// escaped) under its own content type and sets Content-Length from the body it sends.
void finish_map(py::handle handler, py::handle status, py::handle result);

// As finish_map, with Content-Length set first to the byte length of the text that the host
// writes for the map (json_text with a backslash put into every "</"), so that the header stands
// before those the host adds when it finishes.
void finish_map_with_length(py::handle handler, py::handle status, py::handle result);

// {"message": text}: the map of a reply that says one thing. Python text stays Python text: a
// value that UTF-8 cannot encode (a lone surrogate) still makes a reply, whose JSON text escapes
// it.
py::dict message_map(py::handle text);
inline py::dict message_map(const char* text) { return message_map(py::str(text)); }
inline py::dict message_map(const std::string& text) { return message_map(py::str(text)); }

// The reply text for a member missing from the body of a request.
inline std::string missing_body_member(const char* name) {
  return std::string(name) + " is required in the body of the request.";
}

// The OSError that Python's own file functions raise for a failed system call: the error number,
// its strerror text and the file name (an OSError subclass where the number has one, such as
// FileNotFoundError). str() of it is Python's own text ("[Errno 2] No such file or directory:
// 'name'", the name as repr() writes it); pass a native path through fs_text.
py::object os_error(int error_number, py::handle filename);

// The texts joined end to end, as "".join gives them: Python text throughout, so a part that
// UTF-8 cannot encode (a lone surrogate, a file name's undecodable bytes) is kept as it is.
py::str concat(std::initializer_list<py::handle> parts);

// The name of a value's type, as error texts give it (type(value).__name__).
std::string type_name(py::handle value);

// The text of the Python error being handled, as str(error) gives it; the name of the error's
// type where that is empty, so that a reply or a report never carries an empty message.
py::str error_text(py::error_already_set& e);

// Copies that C++ may walk while the walk runs Python code. A pybind11 loop over a py::list reads
// the list's item array in place up to the length it had when the loop began, and `py::list(x)`
// of a list is that same list, not a copy: Python code run from the loop (a close handler, a
// property, a __hash__ or __eq__) that edits the list would leave the loop reading freed memory.
// These give a new list that only the caller holds, its items held by it. Each raises where
// Python's own copy does (a value that is no sequence, no map).
//
// The items of any iterable, in order (list(sequence)).
py::list list_copy(py::handle sequence);
// The (key, value) tuples of a dict, in its order (list(d.items())).
py::list items_copy(py::handle dict);
// The keys of a dict, in its order (list(d)).
py::list keys_copy(py::handle dict);

// A long loop of C++ that holds the interpreter lock lets other threads in, as Python's own loop
// does every switch interval, by calling `round()` once a round: about every `interval` of its
// time the lock is let go for a moment, so that a thread waiting for it (the server's event loop,
// while a worker thread builds a large result) gets it within Python's switch interval.
class LockSharing {
 public:
  explicit LockSharing(std::chrono::microseconds interval = std::chrono::milliseconds(5))
      : interval_(interval), since_(std::chrono::steady_clock::now()) {}
  void round() {
    if (++rounds_ % 32 != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - since_ < interval_) return;
    {
      // Let go, and give a waiting thread the moment it needs to wake and take the lock: let go
      // and taken back at once, the lock would wake a waiter each time without it ever getting
      // it, and without its wait ever timing out into Python's request to switch.
      py::gil_scoped_release release;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    since_ = std::chrono::steady_clock::now();
  }

 private:
  std::chrono::microseconds interval_;
  std::chrono::steady_clock::time_point since_;
  unsigned rounds_ = 0;
};

// The object that a weak reference or weak proxy stands for, or nothing once that object is
// gone. Raises TypeError for a value that is neither.
std::optional<py::object> weak_referent(py::handle weak);

// Whether `value` is a str or None (the JSON types text and null).
inline bool is_text_or_null(py::handle value) {
  return value.is_none() || PyUnicode_Check(value.ptr());
}
// Raises TypeError unless `value` is a str (bytes and path objects are refused too).
void require_text(py::handle value, const char* what);
// Raises TypeError unless `value` is a dict.
void require_map(py::handle value, const char* what);

// The file-system bytes of a path given as str, exactly as os.fsencode gives them. A name
// holding a NUL byte cannot name a file: it raises ValueError, as Python's own file functions do.
std::string fs_path(py::handle path);

// File-system bytes as text, exactly as os.fsdecode gives it (the file-system encoding; bytes it
// cannot decode become lone surrogates). Never raises for a name read from the file system.
py::str fs_text(std::string_view bytes);

// The UTF-8 bytes of a str, strictly, read in place (for ASCII text its own buffer): valid while
// the str lives. A str that has none (a lone surrogate) raises UnicodeEncodeError.
std::string_view utf8_view(py::handle text);

// The UTF-8 bytes of a str, lone surrogates (which JSON escapes and file names can carry) passed
// through as the bytes that would encode them: those hold no ASCII, so they neither hide nor fake
// an ASCII character such as a separator.
std::string utf8_bytes_with_surrogates(py::handle text);

// UTF-8 bytes as text, strictly: bytes that are not valid UTF-8 raise Python's
// UnicodeDecodeError (a ValueError) with the codec's own wording.
py::str utf8_text(std::string_view bytes);

// The file-system bytes of a path given as str, as fs_path gives them, or nothing when the text
// can name no file here (an embedded NUL, text that the file-system encoding cannot carry: the
// ValueErrors of fs_path). Any other failure raises.
std::optional<std::string> fs_path_if_named(py::handle path);

// Whether a file or folder exists at `path` (a str): a link counts by its target, and a path that
// cannot be examined (a dangling link, no permission, an embedded NUL, text the file system
// cannot encode) counts as absent. Never raises.
bool path_exists(py::handle path);

// The module that holds the event socket, and its attribute `MAX_UNSENT_BYTES`: how many bytes
// may wait unsent for one WebSocket connection. Read at every send, so a changed value applies to
// the next one.
inline constexpr const char* kEventSocketModule = "zeb_quillo.server.handlers.event_socket";
inline constexpr const char* kMaxUnsentBytesName = "MAX_UNSENT_BYTES";
// Its value when the module is loaded.
inline constexpr long long kMaxUnsentBytes = 64LL * 1024 * 1024;

// Closes one open WebSocket connection (a handler or a weak proxy of one) and returns true when
// `text` cannot be queued on it without more than MAX_UNSENT_BYTES waiting unsent: the bytes that
// its stream holds written but not yet taken by the peer, plus the text's. Such a peer does not
// read what it is sent; the connection is aborted, which frees what waits for it (a close frame
// would only queue behind it), and the host's close handling runs at once, so it leaves the
// registry. Returns false, and does nothing, for a connection within the bound and for one without
// an open tornado stream (closed, gone, or not tornado's): its write decides.
bool close_if_backlogged(py::handle connection, py::handle text);

// Writes `text` to one WebSocket connection (a handler or a weak proxy of one). A connection that
// is already closed, or no longer exists, cannot receive anything: it is skipped and false is
// returned; so is one that close_if_backlogged closes. Any other failure of the write reaches the
// caller. A write that the peer's going away fails later, after the call returned, is absorbed so
// that it is not logged as an unretrieved task error.
bool send_text(py::handle connection, py::handle text);

// Writes `text` to every connection of `registry` (a list) bound to `kernel_id`, in registry
// order, through send_text. The walk goes over a copy taken when it starts: a send can close a
// connection, and its close handling rewrites the registry in place. Returns how many received
// it.
int send_to_kernel(py::handle registry, py::handle kernel_id, py::handle text);

// Adds the static method `transmit(kernel_id, data)` to a handler class: the JSON text of the map
// `data`, made once, to every connection in `socket_handler.registry` bound to `kernel_id`,
// through send_to_kernel (a connection already closed is skipped; any other failure of a write
// reaches the caller).
void add_transmit(py::handle cls, py::object socket_handler);

}  // namespace quillo::binding
