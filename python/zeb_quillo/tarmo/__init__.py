"""Stand-in for the product's Tarmo platform client.

The login state lives in `zeb_quillo.tarmo.settings.settings`, the HTTP client in
`zeb_quillo.tarmo.api_client.api_client`, the result records in `zeb_quillo.tarmo.schemas`.
Failures are the `requests` exception types (see `zeb_quillo.tarmo.api_client`).
"""

from zeb_quillo.tarmo.model_registries.methods import get_model_registry_list, set_model_registry
from zeb_quillo.tarmo.projects.methods import get_joined_projects, set_joined_project
from zeb_quillo.tarmo.users.methods import get_user_profile, login, logout
from zeb_quillo.tarmo.workspaces.methods import get_joined_workspaces, set_joined_workspace

__all__ = [
    "get_joined_projects",
    "get_joined_workspaces",
    "get_model_registry_list",
    "get_user_profile",
    "login",
    "logout",
    "set_joined_project",
    "set_joined_workspace",
    "set_model_registry",
]
