"""The platform login state: one settings object for the whole process, changed in place.

Every module that imported `settings` sees each change, so the client functions, the dataset
functions and the handlers all act for the same login. The attributes are plain values:

- `TARMO_API_PROTOCOL`: the scheme of the platform API server ("http" or "https");
- `TARMO_API_SERVER_URL`: the address of the platform API server without its scheme
  (host, optional port and optional path prefix), as the login's `tarmo_url` gave it;
- `TOKEN`: the token of the current login;
- `TARMO_SDK_TOKEN`: a token configured for this installation, sent where `TOKEN` is empty;
- `TARMO_WORKSPACE_ID`, `TARMO_PROJECT_ID`, `TARMO_MODEL_REGISTRY_ID`: the chosen workspace,
  project and model registry, as text;
- `TARMO_API_BASE_PROJECT_URL`: the base address of the chosen project's REST calls;
- `TARMO_WEBDAV_URL`: the address of the chosen project's WebDAV dataset store;
- `TARMO_REQUEST_TIMEOUT`: seconds that one platform request may take as a whole: connecting,
  sending and reading its whole reply (the handlers wait on the server's event loop).

Each starts from the environment variable of the same name where one is set, so an installation
can name its platform and SDK token up front; the rest of the state is made by the client's login
and choices.
"""

import os

# The attributes that together make one login; `logout` clears them.
LOGIN_STATE = (
    "TOKEN",
    "TARMO_WORKSPACE_ID",
    "TARMO_PROJECT_ID",
    "TARMO_MODEL_REGISTRY_ID",
    "TARMO_API_BASE_PROJECT_URL",
    "TARMO_WEBDAV_URL",
)

DEFAULT_REQUEST_TIMEOUT = 30.0


def is_unset(value):
    """Whether a setting counts as not set: None or the empty text."""
    return value is None or value == ""


def _timeout_from_environment():
    text = os.environ.get("TARMO_REQUEST_TIMEOUT")
    if not text:
        return DEFAULT_REQUEST_TIMEOUT
    try:
        value = float(text)
    except ValueError:
        return DEFAULT_REQUEST_TIMEOUT
    # A time-out must bound the wait: zero, negative or infinite values fall back to the default.
    return value if 0 < value < float("inf") else DEFAULT_REQUEST_TIMEOUT


class Settings:
    """The platform login state (see the module's description)."""

    def __init__(self):
        environ = os.environ
        self.TARMO_API_PROTOCOL = environ.get("TARMO_API_PROTOCOL") or "https"
        self.TARMO_API_SERVER_URL = environ.get("TARMO_API_SERVER_URL") or None
        self.TOKEN = None
        self.TARMO_SDK_TOKEN = environ.get("TARMO_SDK_TOKEN") or None
        self.TARMO_WORKSPACE_ID = environ.get("TARMO_WORKSPACE_ID") or None
        self.TARMO_PROJECT_ID = environ.get("TARMO_PROJECT_ID") or None
        self.TARMO_MODEL_REGISTRY_ID = None
        self.TARMO_API_BASE_PROJECT_URL = environ.get("TARMO_API_BASE_PROJECT_URL") or None
        self.TARMO_WEBDAV_URL = environ.get("TARMO_WEBDAV_URL") or None
        self.TARMO_REQUEST_TIMEOUT = _timeout_from_environment()

    def __repr__(self):
        # Never shows a token.
        shown = {k: v for k, v in vars(self).items() if "TOKEN" not in k}
        return f"Settings({shown!r})"


settings = Settings()
