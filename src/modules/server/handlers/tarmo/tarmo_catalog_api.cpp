// zeb_quillo.server.handlers.tarmo.tarmo_catalog_api: the model registries of the chosen
// workspace (GET) and the choice of one of them (POST).

#include "resource_choice.hpp"

namespace py = pybind11;

namespace {

constexpr quillo::modules::ResourceChoice kChoice{
    "ZEBTarmoModelRegistryHandler",
    "get_model_registry_list",
    "ModelRegistryInfo",
    "set_model_registry",
    "model_registry_id",
    "GET method to retrieve model registry list.",
    "POST method to set model registry id.",
};

}  // namespace

PYBIND11_MODULE(tarmo_catalog_api, m) {
  quillo::binding::init_module(m);
  py::options options;
  options.disable_function_signatures();

  quillo::modules::define_resource_choice(m, kChoice);
}
