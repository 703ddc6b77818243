// zeb_quillo.server.handlers.tarmo.tarmo_venture_api: the projects that the signed-in user has
// joined (GET) and the choice of one of them (POST), which then mounts the chosen project's
// datasets unless the body's "mount_volumes" says not to. The project stays chosen when the
// mount fails.

#include "resource_choice.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;

namespace {

// Mounts the chosen project's datasets, unless "mount_volumes" (true where absent) is false by
// its truth. A failure of the mount is answered through the error ladder.
bool mount_volumes(py::handle self, py::handle module, const py::dict& body) {
  if (body.contains("mount_volumes")) {
    const int truth = PyObject_IsTrue(py::object(body["mount_volumes"]).ptr());
    if (truth < 0) throw py::error_already_set();
    if (truth == 0) return false;
  }
  auto failure = qb::guard_platform_call(module, [&] { module.attr("mount_dataset")(); });
  if (!failure) return false;
  qb::finish_with_failure(self, *failure);
  return true;
}

constexpr quillo::modules::ResourceChoice kChoice{
    "ZEBTarmoProjectHandler",
    "get_joined_projects",
    "ProjectInfo",
    "set_joined_project",
    "project_id",
    "GET method to retrieve joined projects.",
    "POST method to set project id.",
    &mount_volumes,
};

}  // namespace

PYBIND11_MODULE(tarmo_venture_api, m) {
  quillo::binding::init_module(m);
  py::options options;
  options.disable_function_signatures();

  qb::import_into(m, "zeb_quillo.tarmo.dataset.methods", "mount_dataset");
  quillo::modules::define_resource_choice(m, kChoice);
}
