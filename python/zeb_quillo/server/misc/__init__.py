"""Shared helpers of the server handlers (compiled modules), re-exported for their users."""

from zeb_quillo.server.misc.functions import get_dir_size  # noqa: F401
