"""The server side of Quillo and its route table."""

KERNEL_ID = r"(?P<kernel_id>[^/]+)"


def get_routes():
    """The route table: (URL pattern under the server's base URL, handler class).

    The handler modules are imported here, when the extension loads, not when this package is
    imported, so a module of the package can be imported without pulling in every handler.
    """
    from zeb_quillo.server.handlers.delta_scan_api import (DataSetDiffHandler,
                                                           SingleDataSetDiffHandler)
    from zeb_quillo.server.handlers.cache.cache_inbound_api import CacheImportHandler
    from zeb_quillo.server.handlers.cache.cache_purge_api import ClearCacheDirHandler
    from zeb_quillo.server.handlers.cache.cache_outbound_api import CacheExportHandler
    from zeb_quillo.server.handlers.event_socket import ZEBQuilloWebSocketHandler
    from zeb_quillo.server.handlers.graph_sync_api import DAGHandler
    from zeb_quillo.server.handlers.info.cache_meter import CacheInfoHandler
    from zeb_quillo.server.handlers.info.server_profile_api import ServerAppInfoHandler
    from zeb_quillo.server.handlers.sample_api import ExampleHandler
    from zeb_quillo.server.handlers.tarmo.tarmo_env_api import ZEBTarmoInfoHandler
    from zeb_quillo.server.handlers.tarmo.tarmo_upgrade_api import ZEBTarmoUpdateHandler
    from zeb_quillo.server.handlers.tarmo.tarmo_account_api import (
        ZEBTarmoUserInfoHandler,
        ZEBTarmoUserLoginHandler,
        ZEBTarmoUserLogoutHandler,
    )
    from zeb_quillo.server.handlers.tarmo.tarmo_catalog_api import ZEBTarmoModelRegistryHandler
    from zeb_quillo.server.handlers.tarmo.tarmo_team_api import ZEBTarmoWorkspaceHandler
    from zeb_quillo.server.handlers.snippet.recipe_index_api import SnippetListHandler
    from zeb_quillo.server.handlers.snippet.recipe_render_api import SnippetGenerateHandler
    from zeb_quillo.server.handlers.tarmo.tarmo_venture_api import ZEBTarmoProjectHandler
    from zeb_quillo.server.handlers.tarmo.tarmo_volume_api import (
        ZEBTarmoDatasetHandler,
        ZEBTarmoDatasetVersionHandler,
        ZEBTarmoImportCodeSnippetHandler,
        ZEBTarmoTabularCodeSnippetHandler,
    )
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
        (r"/zeb-quillo/tarmo/env", ZEBTarmoInfoHandler),
        (r"/zeb-quillo/tarmo/update", ZEBTarmoUpdateHandler),
        (r"/zeb-quillo/tarmo/user/info", ZEBTarmoUserInfoHandler),
        (r"/zeb-quillo/tarmo/user/login", ZEBTarmoUserLoginHandler),
        (r"/zeb-quillo/tarmo/user/logout", ZEBTarmoUserLogoutHandler),
        (r"/zeb-quillo/tarmo/workspaces", ZEBTarmoWorkspaceHandler),
        (r"/zeb-quillo/tarmo/model-registries", ZEBTarmoModelRegistryHandler),
        (r"/zeb-quillo/snippets", SnippetListHandler),
        (r"/zeb-quillo/snippets/generate", SnippetGenerateHandler),
        (r"/zeb-quillo/tarmo/dataset/diff", DataSetDiffHandler),
        (r"/zeb-quillo/tarmo/dataset/diff/single", SingleDataSetDiffHandler),
        (r"/zeb-quillo/cache/import", CacheImportHandler),
        (r"/zeb-quillo/cache/size", CacheInfoHandler),
        (r"/zeb-quillo/cache/clear", ClearCacheDirHandler),
        (r"/zeb-quillo/tarmo/projects", ZEBTarmoProjectHandler),
        (r"/zeb-quillo/tarmo/datasets", ZEBTarmoDatasetHandler),
        (r"/zeb-quillo/tarmo/datasets/versions", ZEBTarmoDatasetVersionHandler),
        (r"/zeb-quillo/tarmo/datasets/code-snippet/tabular", ZEBTarmoTabularCodeSnippetHandler),
        (r"/zeb-quillo/tarmo/datasets/code-snippet/import", ZEBTarmoImportCodeSnippetHandler),
        (r"/zeb-quillo/pipeline/export/python", PyPipelineExportHandler),
        (r"/zeb-quillo/tarmo/pipeline/export", ZEBTarmoPipelineExportHandler),
        (r"/zeb-quillo/pipeline/import/quillo", ZEBQuilloPipelineImportHandler),
        (r"/zeb-quillo/pipeline/import/kfp", KfpPipelineImportHandler),
        (r"/zeb-quillo/cache/export", CacheExportHandler),
    ]
