"""The model registries of the chosen workspace, and the choice of one.

    GET /v1/workspaces/<workspace>/model-registries        -> {"model_registries": [...]}
    GET /v1/workspaces/<workspace>/model-registries/<id>   -> the model registry
"""

from zeb_quillo.tarmo._common import clear, records, require_id, workspace_address
from zeb_quillo.tarmo.api_client import api_client
from zeb_quillo.tarmo.schemas import ModelRegistryInfo
from zeb_quillo.tarmo.settings import settings

__all__ = ["get_model_registry_list", "set_model_registry"]


def get_model_registry_list():
    """The model registries of the chosen workspace, in the platform's order."""
    response = api_client.get(f"{workspace_address()}/model-registries")
    return records(response, "model_registries", ModelRegistryInfo)


def set_model_registry(model_registry_id):
    """Makes the model registry the chosen one once the platform confirms it; None chooses none."""
    if model_registry_id is None:
        clear("TARMO_MODEL_REGISTRY_ID")
        return
    require_id(model_registry_id, "model_registry_id")
    api_client.get(f"{workspace_address()}/model-registries/{model_registry_id}")
    settings.TARMO_MODEL_REGISTRY_ID = str(model_registry_id)
