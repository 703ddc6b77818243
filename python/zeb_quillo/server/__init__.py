"""The server side of Quillo and its route table."""

KERNEL_ID = r"(?P<kernel_id>[^/]+)"


def get_routes():
    """The route table: (URL pattern under the server's base URL, handler class).

    The handler modules are imported here, when the extension loads, not when this package is
    imported, so a module of the package can be imported without pulling in every handler.
    """
    from zeb_quillo.server.handlers.event_socket import ZEBQuilloWebSocketHandler
    from zeb_quillo.server.handlers.graph_sync_api import DAGHandler

    return [
        (r"/zeb-quillo/events", ZEBQuilloWebSocketHandler),
        (r"/zeb-quillo/kernels/" + KERNEL_ID, DAGHandler),
    ]
