"""The joined projects of the chosen workspace, and the choice of one.

    GET /v1/workspaces/<workspace>/projects        -> {"projects": [project, ...]}
    GET /v1/workspaces/<workspace>/projects/<id>   -> the project

The chosen project's REST calls go under /v1/workspaces/<workspace>/projects/<id>, and its
datasets are served over WebDAV at /webdav/workspaces/<workspace>/projects/<id>.
"""

from zeb_quillo.tarmo._common import (chosen_workspace, clear, records, require_id,
                                      workspace_address)
from zeb_quillo.tarmo.api_client import api_client, server_address
from zeb_quillo.tarmo.schemas import ProjectInfo
from zeb_quillo.tarmo.settings import settings

__all__ = ["get_joined_projects", "set_joined_project"]

_PROJECT_STATE = ("TARMO_PROJECT_ID", "TARMO_API_BASE_PROJECT_URL", "TARMO_WEBDAV_URL")


def get_joined_projects():
    """The joined projects of the chosen workspace, in the platform's order."""
    return records(api_client.get(f"{workspace_address()}/projects"), "projects", ProjectInfo)


def set_joined_project(project_id):
    """Makes the project the chosen one once the platform confirms it; None chooses none."""
    if project_id is None:
        clear(*_PROJECT_STATE)
        return
    require_id(project_id, "project_id")
    workspace = chosen_workspace()
    base = f"{workspace_address()}/projects/{project_id}"
    api_client.get(base)
    settings.TARMO_PROJECT_ID = str(project_id)
    settings.TARMO_API_BASE_PROJECT_URL = base
    settings.TARMO_WEBDAV_URL = (f"{server_address()}/webdav/workspaces/{workspace}"
                                 f"/projects/{project_id}")
