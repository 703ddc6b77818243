"""The workspaces that the signed-in user has joined, and the choice of one.

    GET /v1/users/me/workspaces   -> {"workspaces": [workspace, ...]}
    GET /v1/workspaces/<id>       -> the workspace (refused where it is not joined)
"""

from zeb_quillo.tarmo._common import clear, records, require_id
from zeb_quillo.tarmo.api_client import api_client, server_address
from zeb_quillo.tarmo.schemas import WorkspaceInfo
from zeb_quillo.tarmo.settings import settings

__all__ = ["get_joined_workspaces", "set_joined_workspace"]

# What belongs to a workspace and goes with it when another one is chosen.
_WITHIN_WORKSPACE = ("TARMO_PROJECT_ID", "TARMO_MODEL_REGISTRY_ID", "TARMO_API_BASE_PROJECT_URL",
                     "TARMO_WEBDAV_URL")


def get_joined_workspaces():
    """The joined workspaces, in the platform's order."""
    response = api_client.get(f"{server_address()}/v1/users/me/workspaces")
    return records(response, "workspaces", WorkspaceInfo)


def set_joined_workspace(workspace_id):
    """Makes the workspace the chosen one once the platform confirms it; None chooses none.

    Choosing another workspace also drops the chosen project and model registry.
    """
    if workspace_id is None:
        clear("TARMO_WORKSPACE_ID", *_WITHIN_WORKSPACE)
        return
    require_id(workspace_id, "workspace_id")
    api_client.get(f"{server_address()}/v1/workspaces/{workspace_id}")
    chosen = str(workspace_id)
    if settings.TARMO_WORKSPACE_ID != chosen:
        clear(*_WITHIN_WORKSPACE)
    settings.TARMO_WORKSPACE_ID = chosen
