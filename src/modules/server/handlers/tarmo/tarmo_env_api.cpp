// zeb_quillo.server.handlers.tarmo.tarmo_env_api: reports the platform environment file to the
// front end: whether the server runs on the Tarmo platform, and every pair of the file.

#include <optional>

#include "platform_env.hpp"
#include "quillo/binding/binding.hpp"
#include "quillo/native/env_file.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;
namespace qn = quillo::native;

namespace {

py::tuple get_info(py::object /*self*/) {
  py::dict result;
  result["on_tarmo"] = false;
  result["env"] = py::none();

  std::optional<qn::EnvPairs> pairs;
  try {
    pairs = quillo::modules::read_platform_env();
  } catch (const qn::EnvFileError& e) {
    // The text names the file or a line number, never a line's content.
    return py::make_tuple(500, qb::message_map(e.what()));
  }
  if (!pairs) return py::make_tuple(200, result);
  py::dict env;
  for (const auto& [key, value] : *pairs) env[py::str(key)] = py::str(value);
  result["on_tarmo"] = true;
  result["env"] = env;
  return py::make_tuple(200, result);
}

}  // namespace

PYBIND11_MODULE(tarmo_env_api, m) {
  qb::init_module(m);

  py::object base =
      qb::import_attr("zeb_quillo.server.handlers.info.groundwork", "BaseInfoHandler");
  py::object cls = qb::make_class(
      m, "ZEBTarmoInfoHandler", py::make_tuple(base),
      "Information handler: the platform environment file (/tarmo/secret.env), whether it is "
      "present (on_tarmo) and its key=value pairs (env).");
  qb::add_method(cls, "_get_info", &get_info);
}
