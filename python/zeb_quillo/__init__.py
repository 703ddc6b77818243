"""Quillo server: a Jupyter Server extension.

The handlers are compiled modules; this file holds only the host glue: the extension points
and the load hook that registers the route table under the server's base URL and has the cache
import remove the staging folders that imports which never ended left behind.
"""

__version__ = "0.1.0"


def _jupyter_server_extension_points():
    return [{"module": "zeb_quillo"}]


def _load_jupyter_server_extension(serverapp):
    from jupyter_server.utils import url_path_join

    from zeb_quillo.server import get_routes
    from zeb_quillo.server.misc.cache_unpacker import remove_stale_staging_folders

    web_app = serverapp.web_app
    base_url = web_app.settings["base_url"]
    handlers = [(url_path_join(base_url, pattern), handler) for pattern, handler in get_routes()]
    web_app.add_handlers(".*$", handlers)
    serverapp.log.info("zeb_quillo: registered %d routes", len(handlers))
    remove_stale_staging_folders()


# Older Jupyter Server releases look for the hook under this name.
load_jupyter_server_extension = _load_jupyter_server_extension
