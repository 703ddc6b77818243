// zeb_quillo.common.host_probe: facts about the host and the interpreter that loaded the module
// (operating system, machine architecture, Python version, install type). The install type tells
// a desktop application's own interpreter apart from a plain wheel install by the interpreter's
// full path.

#include <Python.h>

#include <string>

#include "quillo/binding/binding.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;

namespace {

// Full paths of the desktop application's interpreters, two per operating system: the _OLD
// pattern is the "zeb-quillo-venv" environment inside the install folder, the _NEW pattern a
// miniconda3 environment inside one user's profile. A path matches only as a whole.
constexpr const char* kMacOld =
    R"re((/Users/[a-zA-Z0-9_]+)?/Applications/Quillo\.app/Contents/Resources/zeb-quillo-venv/bin/python)re";
constexpr const char* kMacNew =
    R"re(/Users/[a-zA-Z0-9_]+/Library/Quillo/miniconda3/bin/python)re";
constexpr const char* kWinOld =
    R"re([A-Z]:\\(Users\\[a-zA-Z0-9_]+\\)?Quillo\\resources\\zeb-quillo-venv\\Scripts\\python\.exe)re";
constexpr const char* kWinNew =
    R"re([A-Z]:\\Users\\[a-zA-Z0-9_]+\\AppData\\Roaming\\Quillo\\miniconda3\\python\.exe)re";
constexpr const char* kLinuxOld = R"re(/opt/Quillo/resources/zeb-quillo-venv/bin/python)re";
constexpr const char* kLinuxNew =
    R"re(/home/[a-zA-Z0-9_]+/\.config/Quillo/miniconda3/bin/python)re";

struct SystemInfo {
  std::string os;
  std::string arch;
  std::string py_version;
  std::string product_type;
};

// True when `path` matches `pattern` from its first to its last character. Python's own regular
// expressions do the matching, so the constants mean exactly what their text says, on any str
// the interpreter may report (non-ASCII, undecodable bytes as surrogates).
bool full_match(const char* pattern, py::handle path) {
  return !qb::import_attr("re", "fullmatch")(pattern, path).is_none();
}

// "desktop" when the interpreter at `executable` is one of the desktop application's own, for
// the operating system `os`; "whl" otherwise. A system without desktop builds is never tested.
std::string product_type(const std::string& os, py::handle executable) {
  const char* old_pattern = nullptr;
  const char* new_pattern = nullptr;
  if (os == "mac") {
    old_pattern = kMacOld;
    new_pattern = kMacNew;
  } else if (os == "windows") {
    old_pattern = kWinOld;
    new_pattern = kWinNew;
  } else if (os == "linux") {
    old_pattern = kLinuxOld;
    new_pattern = kLinuxNew;
  } else {
    return "whl";
  }
  // An interpreter that cannot tell its own path reports None or "": not a desktop one.
  if (executable.is_none()) return "whl";
  if (full_match(old_pattern, executable) || full_match(new_pattern, executable)) return "desktop";
  return "whl";
}

// Asks the system for every fact again; each is stored before the next is worked out, and any
// failure of a query reaches the caller.
SystemInfo probe() {
  SystemInfo info;
  py::module_ platform = py::module_::import("platform");
  py::module_ sys = py::module_::import("sys");

  info.os = py::str(platform.attr("system")().attr("lower")()).cast<std::string>();
  if (info.os == "darwin") info.os = "mac";

  info.arch = py::str(platform.attr("machine")()).cast<std::string>();
  if (info.arch == "AMD64") info.arch = "x86_64";

  py::object version = sys.attr("version_info");
  info.py_version = std::to_string(version[py::int_(0)].cast<long long>()) + "." +
                    std::to_string(version[py::int_(1)].cast<long long>());

  info.product_type = product_type(info.os, sys.attr("executable"));
  return info;
}

}  // namespace

PYBIND11_MODULE(host_probe, m) {
  qb::init_module(m);

  m.attr("REGEX_MAC_EXECUTABLE_OLD") = kMacOld;
  m.attr("REGEX_MAC_EXECUTABLE_NEW") = kMacNew;
  m.attr("REGEX_WIN_EXECUTABLE_OLD") = kWinOld;
  m.attr("REGEX_WIN_EXECUTABLE_NEW") = kWinNew;
  m.attr("REGEX_LINUX_EXECUTABLE_OLD") = kLinuxOld;
  m.attr("REGEX_LINUX_EXECUTABLE_NEW") = kLinuxNew;

  py::class_<SystemInfo> cls(m, "SystemInfo",
                             "Information of computer such as Python version, OS, architecture.");
  cls.def(py::init(&probe));
  cls.def_readonly("_os", &SystemInfo::os);
  cls.def_readonly("_arch", &SystemInfo::arch);
  cls.def_readonly("_py_version", &SystemInfo::py_version);
  cls.def_readonly("_product_type", &SystemInfo::product_type);
  cls.def_property_readonly("os", [](const SystemInfo& s) { return s.os; });
  cls.def_property_readonly("arch", [](const SystemInfo& s) { return s.arch; });
  cls.def_property_readonly("py_version", [](const SystemInfo& s) { return s.py_version; });
  cls.def_property_readonly("product_type", [](const SystemInfo& s) { return s.product_type; });
  // Each iteration starts afresh and reads every value through its property.
  cls.def("__iter__", [](py::object self) {
    py::list pairs;
    for (const char* key : {"os", "arch", "py_version", "product_type"}) {
      pairs.append(py::make_tuple(key, self.attr(key)));
    }
    return py::iter(pairs);
  });
}
