"""Shared helpers of the server handlers (compiled modules), re-exported for their users."""

from zeb_quillo.server.misc.functions import get_dir_size
from zeb_quillo.server.misc.server_profile import JupyterServerAppInfo

__all__ = ["JupyterServerAppInfo", "get_dir_size"]
