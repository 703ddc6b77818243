"""A plain-Python rendition of the pipeline store's POST, mounted beside the compiled one in the
same server as the yardstick of the relay benchmark: the same job (JSON body, pipeline model,
diff, map form, one JSON text handed to the kernel's connections, prune of gone kernels) written
as a Python developer would, with pydantic models. Loaded as a server extension by
bench/relay_bench.py; never used by the product."""

import json

from jupyter_server.base.handlers import APIHandler
from jupyter_server.utils import url_path_join
from tornado import web

from py_graph_delta import py_get_graph_delta_info

py_cabinet = {}


class PyDAGHandler(APIHandler):
    def _finish_with_result(self, status_code, result):
        text = json.dumps(result)
        self.set_header("Content-Type", "application/json")
        self.set_header("Content-Length", len(text))
        self.set_status(status_code)
        self.finish(text)

    @web.authenticated
    def post(self, kernel_id):
        from zeb_quillo.server.handlers.event_socket import ZEBQuilloWebSocketHandler
        from zeb_quillo_core.misc.models import ZEBQuilloPipelineModel

        body = self.get_json_body()
        for key in ("procedure", "status", "msg", "successful"):
            if key not in body:
                self._finish_with_result(400, {"message": f"{key} is required in the body of the request."})
                return
        status, reply = 200, {"message": "Success."}
        try:
            if not body["msg"]:
                del body["msg"]
            if body["procedure"] == "pipeline:updated" and body["status"] == "successful":
                pipeline = ZEBQuilloPipelineModel(**body["successful"])
                pipeline.identifier = kernel_id
                previous = py_cabinet.get(kernel_id) or ZEBQuilloPipelineModel(identifier=kernel_id)
                update = py_get_graph_delta_info(previous, pipeline).model_dump(mode="json")
                body["successful"] = update
                py_cabinet[kernel_id] = pipeline
                changes = update["updated_components"]
                if not (changes["added"] or changes["revised"] or changes["deleted"]):
                    return
            text = json.dumps(body)
            for conn in list(ZEBQuilloWebSocketHandler.registry):
                if conn.kernel_id == kernel_id:
                    conn.write_message(text)
            running = {k["id"] for k in self.kernel_manager.list_kernels()}
            for gone in [k for k in py_cabinet if k not in running]:
                del py_cabinet[gone]
        except Exception as e:
            status, reply = 500, {"message": str(e)}
        self._finish_with_result(status, reply)


def _jupyter_server_extension_points():
    return [{"module": "py_relay"}]


def _load_jupyter_server_extension(serverapp):
    base_url = serverapp.web_app.settings["base_url"]
    serverapp.web_app.add_handlers(
        ".*$", [(url_path_join(base_url, r"/py-relay/kernels/(?P<kernel_id>[^/]+)"), PyDAGHandler)])
