// zeb_quillo.server.handlers.info.cache_meter: the cache size report. Without a kernel id it
// measures the whole cache root; for a kernel with a stored pipeline, the cache folders of its
// components that ran successfully and are cached.

#include <Python.h>

#include <string>

#include "quillo/binding/binding.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;

namespace {

constexpr const char* kModule = "zeb_quillo.server.handlers.info.cache_meter";

// A status or folder field of the stored pipeline: text or null, nothing else.
py::object text_or_null(py::object value, const char* what) {
  if (!value.is_none()) qb::require_text(value, what);
  return value;
}

std::string size_text(py::handle size) { return py::str(size).cast<std::string>() + "B"; }

py::tuple get_info(py::object self) {
  py::module_ module = py::module_::import(kModule);
  py::object kernel_id;
  try {
    kernel_id = self.attr("get_query_argument")("kernel_id", py::arg("default") = py::none());
    if (!kernel_id.is_none()) qb::require_text(kernel_id, "kernel_id");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::make_tuple(qb::http_status("BAD_REQUEST"), qb::message_map(py::str(e.value())));
  }

  py::object get_dir_size = module.attr("get_dir_size");
  if (kernel_id.is_none() || py::len(kernel_id) == 0) {
    py::object cache_dir =
        py::module_::import("os.path").attr("join")(module.attr("APP_TEMP_DIRECTORY"), "pipelines");
    py::object size;
    try {
      size = get_dir_size(py::arg("path") = py::str(cache_dir));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      return py::make_tuple(qb::http_status("INTERNAL_SERVER_ERROR"),
                            qb::message_map("Fail to estimate cache size"));
    }
    py::dict result;
    result["cache_size"] = size_text(size);
    return py::make_tuple(qb::http_status("OK"), result);
  }

  py::object dag_cabinet = module.attr("dag_cabinet");
  if (!dag_cabinet.contains(kernel_id)) {
    return py::make_tuple(
        qb::http_status("BAD_REQUEST"),
        qb::message_map("kernel_id " + kernel_id.cast<std::string>() + " is not valid."));
  }

  // Not guarded: an error here leaves the hook, and the base and the host answer it.
  py::object dag_info = dag_cabinet[kernel_id];
  py::object dag_cache_dir = text_or_null(dag_info.attr("diskcache_dir"), "diskcache_dir");
  py::object successful = module.attr("ZEBQuilloComponentStatus").attr("SUCCESSFUL");
  py::object cached = module.attr("ZEBQuilloDiskcacheStatus").attr("CACHED");
  py::object estimate_size = py::int_(0);
  for (py::handle component : dag_info.attr("graph").attr("components")) {
    py::object execution = text_or_null(component.attr("execution_status"), "execution_status");
    py::object diskcache = text_or_null(component.attr("diskcache_status"), "diskcache_status");
    if (!execution.equal(successful) || !diskcache.equal(cached)) continue;
    py::object dirpath = text_or_null(component.attr("diskcache_dir"), "diskcache_dir");
    if (dirpath.is_none()) continue;
    // A listed folder that is gone (after a cache clear, say) holds nothing: 0 bytes.
    if (!qb::path_exists(dirpath)) continue;
    estimate_size = estimate_size + get_dir_size(py::arg("path") = dirpath);
  }
  py::dict result;
  result["cache_dir"] = dag_cache_dir;
  result["cache_size"] = size_text(estimate_size);
  return py::make_tuple(qb::http_status("OK"), result);
}

}  // namespace

PYBIND11_MODULE(cache_meter, m) {
  qb::init_module(m);

  py::object base =
      qb::import_attr("zeb_quillo.server.handlers.info.groundwork", "BaseInfoHandler");
  // Names taken from other modules, as `from ... import` gives them: looked up here at each call.
  qb::import_into(m, "zeb_quillo.server.handlers.graph_sync_api", "dag_cabinet");
  qb::import_into(m, "zeb_quillo.server.misc", "get_dir_size");
  qb::import_into(m, "zeb_quillo_core.common.utils", "APP_TEMP_DIRECTORY");
  qb::import_into(m, "zeb_quillo_core.misc", "ZEBQuilloComponentStatus");
  qb::import_into(m, "zeb_quillo_core.misc", "ZEBQuilloDiskcacheStatus");

  py::object cls = qb::make_class(
      m, "CacheInfoHandler", py::make_tuple(base),
      "The size of the component caches: the whole cache root, or one kernel's cached "
      "components.");
  qb::add_method(cls, "_get_info", &get_info);
}
