"""The server side of Quillo and its route table."""

KERNEL_ID = r"(?P<kernel_id>[^/]+)"


def get_routes():
    """The route table: (URL pattern under the server's base URL, handler class).

    The handler modules are imported here, when the extension loads, not when this package is
    imported, so a module of the package can be imported without pulling in every handler.
    """
    from zeb_quillo.server.handlers.cache.cache_outbound_api import CacheExportHandler
    from zeb_quillo.server.handlers.event_socket import ZEBQuilloWebSocketHandler
    from zeb_quillo.server.handlers.graph_sync_api import DAGHandler
    from zeb_quillo.server.handlers.info.server_profile_api import ServerAppInfoHandler
    from zeb_quillo.server.handlers.sample_api import ExampleHandler
    from zeb_quillo.server.handlers.utils.path_probe_api import PathCheckHandler

    return [
        (r"/zeb-quillo/events", ZEBQuilloWebSocketHandler),
        (r"/zeb-quillo/kernels/" + KERNEL_ID, DAGHandler),
        (r"/zeb-quillo/server/info", ServerAppInfoHandler),
        (r"/zeb-quillo/tarmo/path_check", PathCheckHandler),
        (r"/zeb-orvel/get_example", ExampleHandler),
        (r"/zeb-quillo/cache/export", CacheExportHandler),
    ]
