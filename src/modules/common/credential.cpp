// zeb_quillo.common.credential: credential variables and directives, for code that runs inside a
// notebook kernel. A credential lives in a variable of the notebook's namespace; a directive line
// ("# quillo-credential: " and a variable name) in cell code says that the cell needs it.
//
// The text work is done on the code points of the Python strings, so any str the notebook holds
// (also lone surrogates) is handled, and whitespace means what it means to Python's str.split().

#include <Python.h>

#include <string>
#include <vector>

#include "quillo/binding/binding.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;

namespace {

constexpr const char* kVarPrefix = "quillo_credential__";
constexpr const char* kDirectivePrefix = "# quillo-credential: ";

using Text = std::u32string;

Text code_points(py::handle text) {
  const Py_ssize_t size = PyUnicode_GetLength(text.ptr());
  if (size < 0) throw py::error_already_set();
  Text out(static_cast<size_t>(size), U'\0');
  const int kind = PyUnicode_KIND(text.ptr());
  const void* data = PyUnicode_DATA(text.ptr());
  for (Py_ssize_t i = 0; i < size; ++i) out[i] = PyUnicode_READ(kind, data, i);
  return out;
}

Text code_points(const char* ascii) {
  return Text(ascii, ascii + std::char_traits<char>::length(ascii));
}

py::str to_str(const Text& text) {
  PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(),
                                          static_cast<Py_ssize_t>(text.size()));
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

bool is_space(char32_t c) { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); }

// The variable name of a directive line: every occurrence of the prefix removed (left to right,
// without overlaps), then the first whitespace-separated word. A line with no word after the
// prefix has no name, which is an index error as for an empty list of words.
Text directive_name(const Text& line, const Text& prefix) {
  Text rest;
  rest.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    if (line.compare(i, prefix.size(), prefix) == 0) {
      i += prefix.size();
    } else {
      rest.push_back(line[i++]);
    }
  }
  size_t begin = 0;
  while (begin < rest.size() && is_space(rest[begin])) ++begin;
  if (begin == rest.size()) throw py::index_error("list index out of range");
  size_t end = begin;
  while (end < rest.size() && !is_space(rest[end])) ++end;
  return rest.substr(begin, end - begin);
}

py::object current_shell() { return qb::import_attr("IPython", "get_ipython")(); }

bool is_credential_var_name(py::object var_name) {
  qb::require_text(var_name, "var_name");
  const Py_ssize_t found =
      PyUnicode_Tailmatch(var_name.ptr(), py::str(kVarPrefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

void inject_credential_to_user_ns(py::object var_name, py::object value) {
  py::dict entry;
  entry[var_name] = value;
  current_shell().attr("push")(entry);
}

py::str generate_credential_directive(py::object var_name) {
  qb::require_text(var_name, "var_name");
  PyObject* text = PyUnicode_FromFormat("\n%s%U\n", kDirectivePrefix, var_name.ptr());
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// Name to value for every directive line of `code`, in the order of first appearance. Lines are
// split at "\n" only, so a carriage return stays with its line and ends up as whitespace after
// the name. A directive line must begin with the prefix at its very first character.
py::dict get_credentials_from_code(py::object code) {
  qb::require_text(code, "code");
  py::object shell = current_shell();
  py::dict credentials;
  const Text text = code_points(code);
  const Text prefix = code_points(kDirectivePrefix);
  size_t start = 0;
  while (true) {
    const size_t newline = text.find(U'\n', start);
    const size_t stop = newline == Text::npos ? text.size() : newline;
    const Text line = text.substr(start, stop - start);
    if (line.compare(0, prefix.size(), prefix) == 0) {
      py::str name = to_str(directive_name(line, prefix));
      credentials[name] = shell.attr("user_ns").attr("get")(name, py::str(""));
    }
    if (newline == Text::npos) break;
    start = newline + 1;
  }
  return credentials;
}

}  // namespace

PYBIND11_MODULE(credential, m) {
  qb::init_module(m);

  m.attr("CREDENTIAL_VAR_PREFIX") = kVarPrefix;
  m.attr("CREDENTIAL_DIRECTIVE_PREFIX") = kDirectivePrefix;

  m.def("is_credential_var_name", &is_credential_var_name, py::arg("var_name"),
        "True when `var_name` names a credential variable (it begins with CREDENTIAL_VAR_PREFIX).");
  m.def("inject_credential_to_user_ns", &inject_credential_to_user_ns, py::arg("var_name"),
        py::arg("value"),
        "Sets the variable `var_name` of the current IPython shell's namespace to `value`.");
  m.def("generate_credential_directive", &generate_credential_directive, py::arg("var_name"),
        "A directive line for `var_name`, with a line break before and after it, to add to cell "
        "code.");
  m.def("get_credentials_from_code", &get_credentials_from_code, py::arg("code"),
        "Maps the variable named by each directive line of `code` to its value in the current "
        "IPython shell's namespace, or to \"\" where the namespace has none.");
}
