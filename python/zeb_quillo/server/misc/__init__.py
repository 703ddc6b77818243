"""Shared helpers of the server handlers (compiled modules), re-exported for their users."""

from zeb_quillo.server.misc.server_profile import JupyterServerAppInfo
