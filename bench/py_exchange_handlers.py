"""A plain-Python rendition of the pipeline exchange handlers (the export download base, the
script and Tarmo YAML exporters, the two imports), used only as the yardstick of
bench/export_bench.py. It is also a Jupyter Server extension that registers them under
/bench-py/..., beside the compiled handlers, so both run in the same server on the same store.
"""

import abc
import json
import os
from http import HTTPStatus
from urllib.parse import quote

import yaml
from jupyter_server.base.handlers import APIHandler
from jupyter_server.utils import url_path_join
from tornado import escape, web

from zeb_quillo.server.handlers.graph_sync_api import dag_cabinet
from zeb_quillo.server.handlers.pipeline_import.groundwork import BasePipelineImportHandler
from zeb_quillo.server.misc import JupyterServerAppInfo
from zeb_quillo_core.common.utils import b64encode, get_python_version
from zeb_quillo_core.misc.models import ZEBQuilloPipelineModel

YamlLoader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)


class PyBaseExport(APIHandler, abc.ABC):
    def _finish_with_message(self, status_code, message):
        reply = {"message": message}
        self.set_header("Content-Type", "application/json")
        self.set_header("Content-Length", len(escape.json_encode(reply).encode("utf-8")))
        self.set_status(int(status_code))
        self.finish(reply)

    @abc.abstractmethod
    def _get_pipeline(self, kernel_id, cell_ids, ipynb_name):
        pass

    @web.authenticated
    def get(self):
        try:
            kernel_id = self.get_query_argument("kernel_id")
            cell_ids = self.get_query_arguments("cell_id")
            ipynb_name = self.get_query_argument("ipynb_name")
        except web.MissingArgumentError as error:
            message = f"{error.arg_name} is required in the parameters of the query."
            self._finish_with_message(HTTPStatus.BAD_REQUEST, message)
            return
        if kernel_id not in dag_cabinet:
            message = f"kernel_id {kernel_id} is not valid."
            self._finish_with_message(HTTPStatus.BAD_REQUEST, message)
            return
        ipynb_name = os.path.join(JupyterServerAppInfo().root_dir, ipynb_name)
        contents, file_type = self._get_pipeline(kernel_id=kernel_id, cell_ids=cell_ids,
                                                 ipynb_name=ipynb_name)
        if file_type.lower() == "error":
            self._finish_with_message(HTTPStatus.INTERNAL_SERVER_ERROR, contents)
            return
        stem = os.path.splitext(os.path.basename(ipynb_name))[0]
        body = contents.encode("utf-8")
        self.set_header("Content-Type", "application/octet-stream")
        self.set_header("Content-Disposition", f"attachment; filename={quote(stem)}.{file_type}")
        self.set_header("Content-Length", len(body))
        self.set_status(200)
        self.finish(body, set_content_type="application/octet-stream")


class PyScriptExport(PyBaseExport):
    def _get_pipeline(self, kernel_id, cell_ids, ipynb_name):
        pipeline = dag_cabinet[kernel_id]
        if not pipeline.graph.components:
            return "There are no components in this pipeline.", "error"
        try:
            script = pipeline.to_python_code()
            if not isinstance(script, str):
                raise TypeError("the result of to_python_code must be str")
            return script, "py"
        except Exception as error:
            return str(error), "error"


class PyTarmoExport(PyBaseExport):
    def _get_pipeline(self, kernel_id, cell_ids, ipynb_name):
        docker_image = f"python:{get_python_version()}"
        ipynb_workdir = os.path.dirname(ipynb_name)
        pipeline = dag_cabinet[kernel_id]
        if not pipeline.graph.components:
            return "There are no components in this pipeline.", "error"
        try:
            text = pipeline.to_kfp_yaml(docker_image=docker_image)
            if not isinstance(text, str):
                raise TypeError("the result of to_kfp_yaml must be str")
            document = yaml.load(text, Loader=YamlLoader)
            if not isinstance(document, dict):
                raise TypeError("the Kubeflow Pipelines document must be dict")
            annotations = document.setdefault("metadata", {}).setdefault("annotations", {})
            annotations["python_packages"] = json.dumps(pipeline.python_requirements)
            for template in document["spec"]["templates"]:
                if "container" in template:
                    template["container"]["workingDir"] = ipynb_workdir
            return yaml.dump(document), "yaml"
        except Exception as error:
            return str(error), "error"


class PyImport(BasePipelineImportHandler):
    text_key = ""

    def _convert(self, text):
        raise NotImplementedError

    @web.authenticated
    def post(self):
        status_code = HTTPStatus.OK
        reply = {"message": "Success.", "result": None}
        data = self.get_json_body()
        if self.text_key not in data:
            reply["message"] = f"{self.text_key} is required in the body of the request."
            self._finish_with_result(status_code=HTTPStatus.BAD_REQUEST, result=reply)
            return
        text = data[self.text_key]
        import_type = data.get("import_type", "dag").lower()
        base64_encode = bool(data.get("base64_encode", False))
        try:
            converted = self._convert(text)
            if import_type == "dag":
                pipeline_dict = converted.to_zebquillo_dict()
                entries = []
                if "parameters" in pipeline_dict:
                    entries.append({"component_id": "", "component_name": "Parameters",
                                    "component_type": "PipelineParameters",
                                    "cell_code": pipeline_dict["parameters"]})
                for c in pipeline_dict["components"]:
                    entries.append({
                        "component_id": c["component_id"], "component_name": c["component_name"],
                        "component_type": c["component_type"], "cell_code": c["cell_code"],
                        "headercolor": c["headercolor"],
                        "parents_name": [p["name"] for p in c["parents"]]})
                reply["result"] = entries
            elif import_type == "ipynb":
                text = json.dumps(converted.to_ipynb())
                reply["result"] = b64encode(text) if base64_encode else text
            else:
                raise ValueError("import_type must be 'dag' or 'ipynb'.")
        except Exception as error:
            status_code = HTTPStatus.INTERNAL_SERVER_ERROR
            reply["message"] = str(error)
        self._finish_with_result(status_code=status_code, result=reply)


class PyQuilloImport(PyImport):
    text_key = "pipeline"

    def _convert(self, text):
        return ZEBQuilloPipelineModel.from_zebquillo_dict(json.loads(text))


class PyKfpImport(PyImport):
    text_key = "kfp_yaml"

    def _convert(self, text):
        return ZEBQuilloPipelineModel.from_kfp_yaml(yaml_str=text)


ROUTES = [
    ("bench-py/pipeline/export/python", PyScriptExport),
    ("bench-py/tarmo/pipeline/export", PyTarmoExport),
    ("bench-py/pipeline/import/quillo", PyQuilloImport),
    ("bench-py/pipeline/import/kfp", PyKfpImport),
]


def _jupyter_server_extension_points():
    return [{"module": "py_exchange_handlers"}]


def _load_jupyter_server_extension(serverapp):
    base_url = serverapp.web_app.settings["base_url"]
    serverapp.web_app.add_handlers(
        ".*$", [(url_path_join(base_url, path), handler) for path, handler in ROUTES])
