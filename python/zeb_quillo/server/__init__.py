"""The server side of Quillo and its route table."""

KERNEL_ID = r"(?P<kernel_id>[^/]+)"


def get_routes():
    """The route table: (URL pattern under the server's base URL, handler class).

    The handler modules are imported here, when the extension loads, not when this package is
    imported, so a module of the package can be imported without pulling in every handler.
    """
    from zeb_quillo.server.handlers.event_socket import ZEBQuilloWebSocketHandler
    from zeb_quillo.server.handlers.graph_sync_api import DAGHandler
    from zeb_quillo.server.handlers.info.server_profile_api import ServerAppInfoHandler
    from zeb_quillo.server.handlers.sample_api import ExampleHandler
    from zeb_quillo.server.handlers.utils.path_probe_api import PathCheckHandler
    from zeb_quillo.server.handlers.pipeline_export.script_export_api import (
        PyPipelineExportHandler,
    )
    from zeb_quillo.server.handlers.tarmo.tarmo_publish_api import ZEBTarmoPipelineExportHandler
    from zeb_quillo.server.handlers.pipeline_import.native_intake_api import (
        ZEBQuilloPipelineImportHandler,
    )
    from zeb_quillo.server.handlers.pipeline_import.yaml_intake_api import (
        KfpPipelineImportHandler,
    )

    return [
        (r"/zeb-quillo/events", ZEBQuilloWebSocketHandler),
        (r"/zeb-quillo/kernels/" + KERNEL_ID, DAGHandler),
        (r"/zeb-quillo/server/info", ServerAppInfoHandler),
        (r"/zeb-quillo/tarmo/path_check", PathCheckHandler),
        (r"/zeb-orvel/get_example", ExampleHandler),
        (r"/zeb-quillo/pipeline/export/python", PyPipelineExportHandler),
        (r"/zeb-quillo/tarmo/pipeline/export", ZEBTarmoPipelineExportHandler),
        (r"/zeb-quillo/pipeline/import/quillo", ZEBQuilloPipelineImportHandler),
        (r"/zeb-quillo/pipeline/import/kfp", KfpPipelineImportHandler),
    ]
