"""Helpers shared by the client's method modules."""

from zeb_quillo.tarmo.api_client import server_address
from zeb_quillo.tarmo.settings import is_unset, settings


def require_id(value, name):
    """A platform id: an integer (true and false are not ids)."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an integer or None, not {type(value).__name__}")
    return value


def chosen_workspace():
    workspace_id = settings.TARMO_WORKSPACE_ID
    if is_unset(workspace_id):
        raise ValueError("No Tarmo workspace is chosen.")
    return workspace_id


def workspace_address():
    """The REST address of the chosen workspace."""
    return f"{server_address()}/v1/workspaces/{chosen_workspace()}"


def records(response, member, record_type):
    """The records under `member` of a list reply, in the platform's order."""
    body = response.json()
    if not isinstance(body, dict):
        raise TypeError(f"The Tarmo reply is not a JSON object but {type(body).__name__}")
    items = body.get(member, [])
    if not isinstance(items, list):
        raise TypeError(f"{member!r} of the Tarmo reply is not a list")
    return [record_type.from_json(item) for item in items]


def clear(*names):
    for name in names:
        setattr(settings, name, None)
