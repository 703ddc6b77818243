// zeb_quillo.server.misc.cache_packer: the thread that packs a cache archive. It stores the
// description file and the component cache folders it is given into one gzip-compressed pax tar
// archive, in native code with the GIL released, on as many cores as the process may use.

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "quillo/binding/binding.hpp"
#include "quillo/native/cache_pack.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;
namespace qn = quillo::native;

namespace {

// The text of a Python error for a failure report, as file-system bytes (os.fsencode): its type's
// name and its own text ("KeyError: 'dirpath'"), never empty.
std::string error_text(py::error_already_set& e) {
  const std::string type = py::str(e.type().attr("__name__")).cast<std::string>();
  const std::string text =
      qb::import_attr("os", "fsencode")(py::str(e.value())).cast<std::string>();
  return text.empty() ? type : type + ": " + text;
}

// A failure of the native packing as Python would word it: an OSError's text for a failed system
// call ("[Errno 2] No such file or directory: '...'"), else the packer's own text.
py::str failure_text(const qn::PackFailure& failure) {
  if (failure.error_number != 0) {
    return py::str(qb::os_error(failure.error_number, qb::fs_text(failure.path)));
  }
  return qb::fs_text(failure.message);
}

// The source stored from `info` under its path key: the path, and the member name under
// "arcname" or, where there is none, the path less its leading slashes.
qn::PackSource source_of(py::handle info, const char* path_key) {
  py::object map = py::reinterpret_borrow<py::object>(info);
  qn::PackSource source;
  source.path = qb::fs_path(map[py::str(path_key)]);
  py::object member = py::none();
  if (map.contains(py::str("arcname"))) member = map[py::str("arcname")];
  source.member = member.is_none() ? qn::default_member_name(source.path) : qb::fs_path(member);
  return source;
}

// The sources in order. A source that cannot be read from its map becomes a failing step at its
// place, so the packing stores the ones before it and then fails, as it would on a bad path.
std::vector<qn::PackSource> sources_of(py::handle pipeline_info, py::handle cache_info) {
  std::vector<qn::PackSource> sources;
  try {
    sources.push_back(source_of(pipeline_info, "filepath"));
    for (py::handle item : py::reinterpret_borrow<py::iterable>(cache_info)) {
      sources.push_back(source_of(item, "dirpath"));
    }
  } catch (py::error_already_set& e) {
    qn::PackSource failing;
    failing.failure = error_text(e);
    sources.push_back(failing);
  } catch (const std::exception& e) {
    qn::PackSource failing;
    failing.failure = e.what();
    sources.push_back(failing);
  }
  return sources;
}

}  // namespace

PYBIND11_MODULE(cache_packer, m) {
  qb::init_module(m);
  py::options options;
  options.disable_function_signatures();

  py::object thread_base = qb::import_attr("threading", "Thread");
  m.attr("PIPELINE_JSON") = py::str("pipeline.json");

  py::object cls = qb::make_class(m, "CacheCompressThread", py::make_tuple(thread_base),
                                  "Compress cache dir to tar.gz file.");

  qb::add_method(
      cls, "__init__",
      [cls](py::object self, py::object tarfile_path, py::object pipeline_info,
            py::object cache_info) {
        qb::import_attr("builtins", "super")(cls, self).attr("__init__")();
        qb::init_stop_event(self);
        self.attr("_tarfile_path") = tarfile_path;
        self.attr("_pipeline_info") = pipeline_info;
        self.attr("_cache_info") = cache_info;
        // The failure of the last run (text), None while there is none.
        self.attr("_error") = py::none();
      },
      py::arg("tarfile_path"), py::arg("pipeline_info"), py::arg("cache_info"));

  qb::add_stop_control(cls);

  qb::add_method(
      cls, "run",
      [](py::object self) {
        qb::run_until_stopped(
            self,
            [&self] {
              py::object error = py::none();
              try {
                const std::string archive = qb::fs_path(self.attr("_tarfile_path"));
                const std::vector<qn::PackSource> sources =
                    sources_of(self.attr("_pipeline_info"), self.attr("_cache_info"));
                std::optional<qn::PackFailure> failure;
                {
                  py::gil_scoped_release release;
                  failure = qn::pack_cache_archive(archive, sources);
                }
                if (failure) error = failure_text(*failure);
              } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                error = qb::fs_text(error_text(e));
              } catch (const std::exception& e) {
                error = qb::fs_text(e.what());
              }
              // Kept for the caller, which must not offer a broken archive as a good one.
              self.attr("_error") = error;
            },
            [&self] {
              self.attr("_error") = py::str("The cache packing stopped before it ended.");
            });
      },
      py::doc("Run thread."));
}
