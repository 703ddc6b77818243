// zeb_quillo.server.handlers.tarmo.tarmo_team_api: the workspaces that the signed-in user has
// joined (GET) and the choice of one of them (POST).

#include "resource_choice.hpp"

namespace py = pybind11;

namespace {

constexpr quillo::modules::ResourceChoice kChoice{
    "ZEBTarmoWorkspaceHandler",
    "get_joined_workspaces",
    "WorkspaceInfo",
    "set_joined_workspace",
    "workspace_id",
    "GET method to retrieve connected workspaces.",
    "POST method to set workspace id.",
};

}  // namespace

PYBIND11_MODULE(tarmo_team_api, m) {
  quillo::binding::init_module(m);
  py::options options;
  options.disable_function_signatures();

  quillo::modules::define_resource_choice(m, kChoice);
}
