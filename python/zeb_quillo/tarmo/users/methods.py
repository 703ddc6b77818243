"""Login, logout and the signed-in user's profile.

    POST /v1/auth/login   {"email": ..., "password": ...} -> {"token": ..., ...}
    POST /v1/auth/logout
    GET  /v1/users/me     -> the profile object
"""

from urllib.parse import urlsplit

from zeb_quillo.tarmo._common import clear
from zeb_quillo.tarmo.api_client import api_client, server_address
from zeb_quillo.tarmo.schemas import TokenInfo, UserInfo
from zeb_quillo.tarmo.settings import LOGIN_STATE, is_unset, settings

__all__ = ["get_user_profile", "login", "logout"]


def _require_text(value, name):
    if value is None:
        raise ValueError(f"{name} is required.")
    if not isinstance(value, str):
        raise TypeError(f"{name} must be str, not {type(value).__name__}")
    return value


def split_tarmo_url(tarmo_url):
    """(scheme, address without scheme) of the platform's address; https where none is given."""
    url = _require_text(tarmo_url, "tarmo_url").strip()
    scheme, found, rest = url.partition("://")
    if not found:
        scheme, rest = "https", url
    scheme, rest = scheme.lower(), rest.rstrip("/")
    if scheme not in ("http", "https"):
        raise ValueError("Tarmo URL must begin with http:// or https://.")
    try:
        parts = urlsplit(f"{scheme}://{rest}")
        parts.port  # refuses a port that is not a number in range
    except ValueError:
        raise ValueError("Tarmo URL is not a valid address.") from None
    if not parts.hostname or parts.query or parts.fragment or "?" in rest or "#" in rest:
        raise ValueError("Tarmo URL is not a valid address.")
    if parts.username is not None or parts.password is not None:
        raise ValueError("Tarmo URL must not carry a user name or password.")
    return scheme, rest


def login(tarmo_url, email, password):
    """Logs in to the platform at `tarmo_url`; the client then acts for that user.

    Nothing changes where the login fails. A login replaces the previous one, and the choices of
    workspace, project and model registry start empty.
    """
    scheme, server = split_tarmo_url(tarmo_url)
    body = {"email": _require_text(email, "email"),
            "password": _require_text(password, "password")}
    response = api_client.request("POST", f"{scheme}://{server}/v1/auth/login", json=body,
                                  authenticated=False)
    reply = response.json()
    token = reply.get("token") if isinstance(reply, dict) else None
    if not isinstance(token, str) or not token:
        raise ValueError("The Tarmo login reply holds no token.")
    clear(*LOGIN_STATE)
    settings.TARMO_API_PROTOCOL = scheme
    settings.TARMO_API_SERVER_URL = server
    settings.TOKEN = token
    return TokenInfo(**reply)


def logout():
    """Ends the current login on the platform and here.

    The local login state is cleared whatever the platform answers, so a login that the product
    refuses never stays in force; a failure of the platform call is still raised afterwards.
    """
    try:
        if not is_unset(settings.TOKEN):
            api_client.post(f"{server_address()}/v1/auth/logout")
    finally:
        clear(*LOGIN_STATE)


def get_user_profile():
    """The profile of the user that the current token (or the SDK token) belongs to."""
    return UserInfo.from_json(api_client.get(f"{server_address()}/v1/users/me").json())
