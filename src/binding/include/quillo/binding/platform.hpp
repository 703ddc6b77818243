#pragma once
// What the Tarmo platform handlers share: the error ladder around a call through the platform
// client, their JSON reply and its failure form, the test of an unset setting, and the reading of
// a JSON body (an object, its text members, a chosen id).

#include <Python.h>

#include <optional>
#include <string>
#include <utility>

#include "quillo/binding/binding.hpp"

namespace quillo::binding {

// The text of a failure to reach the platform.
inline constexpr const char* kTarmoUrlInvalid = "Tarmo URL is invalid.";

enum class PlatformFailureKind {
  Connection,  // requests.exceptions.ConnectionError
  Request,     // any other requests.exceptions.RequestException
  Other,       // any other Exception
};

struct PlatformFailure {
  PlatformFailureKind kind;
  py::object status;  // an HTTP status: an int, or an http.HTTPStatus from the error parser
  py::object text;    // str
};

// Runs `call`, one call through the platform client, and returns nothing when it succeeds. When
// it raises, returns the answer of the error ladder, its rungs tested in this order (a
// ConnectionError is also a RequestException):
//   1. ConnectionError: 502 and "Tarmo URL is invalid.";
//   2. another RequestException: the status and text that `parse_tarmo_exception`, looked up on
//      `module` at this call, finds in the failure's text; its own failure (a status outside the
//      standard list) is not caught;
//   3. any other Exception: 500 and the failure's text.
// Exceptions that are not Exceptions (KeyboardInterrupt, SystemExit) pass through.
template <typename F>
std::optional<PlatformFailure> guard_platform_call(py::handle module, F&& call) {
  PlatformFailureKind kind;
  py::object text;
  try {
    std::forward<F>(call)();
    return std::nullopt;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    if (e.matches(import_attr("requests.exceptions", "ConnectionError"))) {
      kind = PlatformFailureKind::Connection;
    } else if (e.matches(import_attr("requests.exceptions", "RequestException"))) {
      kind = PlatformFailureKind::Request;
      text = py::str(e.value());
    } else {
      kind = PlatformFailureKind::Other;
      text = py::str(e.value());
    }
  }
  switch (kind) {
    case PlatformFailureKind::Connection:
      return PlatformFailure{kind, py::int_(502), py::str(kTarmoUrlInvalid)};
    case PlatformFailureKind::Request: {
      py::tuple parsed = module.attr("parse_tarmo_exception")(py::arg("error_str") = text);
      return PlatformFailure{kind, parsed[0], parsed[1]};
    }
    case PlatformFailureKind::Other:
    default:
      return PlatformFailure{kind, py::int_(500), text};
  }
}

// Adds `_finish_with_result(status_code, result)` to a platform handler class: the house JSON
// reply (finish_json) under the status read as an int (an http.HTTPStatus from the error parser
// too).
inline void add_platform_finish(py::handle cls) {
  add_method(
      cls, "_finish_with_result",
      [](py::object self, py::object status_code, py::object result) {
        finish_json(self, py::int_(status_code), result);
      },
      py::arg("status_code"), py::arg("result"));
}

// Ends the request with the failure's status and {"error": its text}, through the handler's own
// `_finish_with_result`.
inline void finish_with_failure(py::handle handler, const PlatformFailure& failure) {
  py::dict result;
  result["error"] = failure.text;
  finish_with_result(handler, failure.status, result);
}

// A value of the platform client's settings that counts as not set: None or the empty text.
inline bool setting_unset(py::handle value) {
  return value.is_none() || (PyUnicode_Check(value.ptr()) && PyUnicode_GetLength(value.ptr()) == 0);
}

// The parsed JSON body of a request, which must be an object; anything else raises TypeError
// (the host's own 500 reply).
inline py::dict json_object_body(py::handle body) {
  if (!PyDict_Check(body.ptr())) {
    throw py::type_error("The body of the request must be a JSON object.");
  }
  return py::reinterpret_borrow<py::dict>(body);
}

// The refusal of a text member of another JSON type; it names the member, never its value.
inline std::string not_text_or_null(const char* name) {
  return std::string(name) + " must be a string or null.";
}

// A text member of a body, passed on to the client as it is: text, or null for the client to
// refuse. Any other JSON type raises TypeError (the host's own 500 reply).
inline void require_text_or_null(py::handle value, const char* name) {
  if (!is_text_or_null(value)) throw py::type_error(not_text_or_null(name));
}

// A chosen id as a JSON body gives it: null stays null and an integer stays itself; true and
// false give 1 and 0; another number loses its fraction toward zero (7.9 gives 7, -7.9 gives
// -7). Anything else (a string, even of digits, an array, an object) raises TypeError, and a
// number without an integer value (infinite, not a number) the error of int().
inline py::object platform_choice_id(py::handle value, const char* name) {
  if (value.is_none()) return py::none();
  if (PyBool_Check(value.ptr())) return py::int_(value.ptr() == Py_True ? 1 : 0);
  if (PyLong_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  if (PyFloat_Check(value.ptr())) return py::int_(py::reinterpret_borrow<py::object>(value));
  throw py::type_error(std::string(name) + " must be a number or null, not " + type_name(value));
}

}  // namespace quillo::binding
