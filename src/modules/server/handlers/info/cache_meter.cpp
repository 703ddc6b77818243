// zeb_quillo.server.handlers.info.cache_meter: the cache size report. Without a kernel id it
// measures the whole cache root; for a kernel with a stored pipeline, the cache folders of its
// components that ran successfully and are cached. Its GET walks the folders off the event loop
// and hands the answer to the base, which writes it.

#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// What one request measures, decided on the event loop from the query and the stored pipeline;
// the walks themselves may run elsewhere.
struct Plan {
  std::optional<py::tuple> answer;  // decided without measuring anything
  bool whole_root = false;
  py::object root;                  // the cache root's path text (whole_root)
  std::vector<py::object> folders;  // the qualifying components' folders (a stored kernel)
  py::object dag_cache_dir;
};

Plan plan_of(py::object self) {
  py::module_ module = py::module_::import(kModule);
  Plan plan;
  py::object kernel_id;
  try {
    kernel_id = self.attr("get_query_argument")("kernel_id", py::arg("default") = py::none());
    if (!kernel_id.is_none()) qb::require_text(kernel_id, "kernel_id");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    plan.answer =
        py::make_tuple(qb::http_status("BAD_REQUEST"), qb::message_map(py::str(e.value())));
    return plan;
  }

  if (kernel_id.is_none() || py::len(kernel_id) == 0) {
    plan.whole_root = true;
    plan.root = py::str(py::module_::import("os.path").attr("join")(
        module.attr("APP_TEMP_DIRECTORY"), "pipelines"));
    return plan;
  }

  py::object dag_cabinet = module.attr("dag_cabinet");
  if (!dag_cabinet.contains(kernel_id)) {
    plan.answer = py::make_tuple(
        qb::http_status("BAD_REQUEST"),
        qb::message_map("kernel_id " + kernel_id.cast<std::string>() + " is not valid."));
    return plan;
  }

  // Not guarded: an error here leaves the hook, and the base and the host answer it.
  py::object dag_info = dag_cabinet[kernel_id];
  plan.dag_cache_dir = text_or_null(dag_info.attr("diskcache_dir"), "diskcache_dir");
  py::object successful = module.attr("ZEBQuilloComponentStatus").attr("SUCCESSFUL");
  py::object cached = module.attr("ZEBQuilloDiskcacheStatus").attr("CACHED");
  for (py::handle component : qb::list_copy(dag_info.attr("graph").attr("components"))) {
    py::object execution = text_or_null(component.attr("execution_status"), "execution_status");
    py::object diskcache = text_or_null(component.attr("diskcache_status"), "diskcache_status");
    if (!execution.equal(successful) || !diskcache.equal(cached)) continue;
    py::object dirpath = text_or_null(component.attr("diskcache_dir"), "diskcache_dir");
    if (!dirpath.is_none()) plan.folders.push_back(dirpath);
  }
  return plan;
}

// The walks of a plan and the answer they give; an error of a stored kernel's walk leaves here.
py::tuple measure(const Plan& plan) {
  if (plan.answer) return *plan.answer;
  py::object get_dir_size = py::module_::import(kModule).attr("get_dir_size");
  if (plan.whole_root) {
    py::object size;
    try {
      size = get_dir_size(py::arg("path") = plan.root);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      return py::make_tuple(qb::http_status("INTERNAL_SERVER_ERROR"),
                            qb::message_map("Fail to estimate cache size"));
    }
    py::dict result;
    result["cache_size"] = size_text(size);
    return py::make_tuple(qb::http_status("OK"), result);
  }
  py::object estimate_size = py::int_(0);
  for (const py::object& dirpath : plan.folders) {
    // A listed folder that is gone (after a cache clear, say) holds nothing: 0 bytes. Gone when
    // the walk begins, that is; an entry that vanishes below it still fails the walk.
    try {
      estimate_size = estimate_size + get_dir_size(py::arg("path") = dirpath);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_FileNotFoundError) ||
          !py::getattr(e.value(), "filename", py::none()).equal(dirpath)) {
        throw;
      }
    }
  }
  py::dict result;
  result["cache_dir"] = plan.dag_cache_dir;
  result["cache_size"] = size_text(estimate_size);
  return py::make_tuple(qb::http_status("OK"), result);
}

py::tuple get_info(py::object self) { return measure(plan_of(self)); }

// The base's GET (synchronous, like every handler method of the host), given the answer already
// made: it writes it as it writes what `_get_info` returns.
void write_answer(py::object self, py::object answer) {
  py::object base =
      qb::import_attr("zeb_quillo.server.handlers.info.groundwork", "BaseInfoHandler");
  self.attr("_get_info") = py::cpp_function([answer] { return answer; });
  try {
    base.attr("get")(self);
  } catch (...) {
    py::delattr(self, "_get_info");
    throw;
  }
  py::delattr(self, "_get_info");
}

// GET: what `_get_info` answers, with the folders walked off the event loop (a cache of a million
// folders takes seconds to walk); the base writes the answer.
py::object get(py::object self) {
  auto plan = std::make_shared<Plan>(plan_of(self));
  if (plan->answer) {
    write_answer(self, *plan->answer);
    return py::none();
  }
  py::object loop = qb::import_attr("asyncio", "get_running_loop")();
  py::object done = loop.attr("create_future")();
  py::object walked =
      loop.attr("run_in_executor")(py::none(), py::cpp_function([plan] { return measure(*plan); }));
  walked.attr("add_done_callback")(py::cpp_function([self, done](py::object finished) {
    try {
      write_answer(self, finished.attr("result")());
      done.attr("set_result")(py::none());
    } catch (py::error_already_set& e) {
      if (!done.attr("done")().cast<bool>()) done.attr("set_exception")(e.value());
    }
  }));
  return done;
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
  qb::add_authenticated_method(cls, "get", &get);
}
