"""Loaders of pipeline files: a notebook, the product JSON format, Kubeflow Pipelines YAML.

Each reads the file as UTF-8 and returns a `QuilloPipeline`. With `use_callback` the pipeline
reports each component it runs to `endpoint` (an http or https URL), with `token` as a bearer
token, each post bounded by `timeout` seconds (see `zeb_quillo.sdk.pipeline.Callback`); the
endpoint, token and time-out are checked only then.
"""

import json
import os
from typing import Any, Optional

from zeb_quillo.sdk.pipeline import Callback, QuilloPipeline
from zeb_quillo_core.misc.models import ZEBQuilloPipelineModel

DEFAULT_ENDPOINT = "http://localhost:8888"
DEFAULT_TIMEOUT = 30


def _read_text(file: str) -> str:
    with open(file, encoding="utf-8") as source:
        return source.read()


def _read_json(file: str) -> Any:
    text = _read_text(file)
    try:
        return json.loads(text)
    except ValueError as error:
        raise ValueError(f"{file} is not a JSON document: {error}") from None


def _pipeline(model: ZEBQuilloPipelineModel, use_callback: bool, endpoint: str,
              token: Optional[str], timeout: float) -> QuilloPipeline:
    callback = Callback(endpoint, token, timeout) if use_callback else None
    return QuilloPipeline(model, callback)


def load_quillo_pipeline_from_ipynb(file: str, use_callback: bool = False,
                                    endpoint: str = DEFAULT_ENDPOINT, token: Optional[str] = None,
                                    timeout: float = DEFAULT_TIMEOUT) -> QuilloPipeline:
    """A pipeline read from a notebook; one that names no pipeline is named after the file."""
    model = ZEBQuilloPipelineModel.from_ipynb(_read_json(file))
    if not model.name:
        model.name = os.path.basename(os.fspath(file))
    return _pipeline(model, use_callback, endpoint, token, timeout)


def load_quillo_pipeline_from_json(file: str, use_callback: bool = False,
                                   endpoint: str = DEFAULT_ENDPOINT, token: Optional[str] = None,
                                   timeout: float = DEFAULT_TIMEOUT) -> QuilloPipeline:
    """A pipeline read from a file in the product JSON format."""
    model = ZEBQuilloPipelineModel.from_zebquillo_dict(_read_json(file))
    return _pipeline(model, use_callback, endpoint, token, timeout)


def load_quillo_pipeline_from_kfp(file: str, use_callback: bool = False,
                                  endpoint: str = DEFAULT_ENDPOINT, token: Optional[str] = None,
                                  timeout: float = DEFAULT_TIMEOUT) -> QuilloPipeline:
    """A pipeline read from Kubeflow Pipelines YAML (safe loading, bounded aliases)."""
    model = ZEBQuilloPipelineModel.from_kfp_yaml(yaml_str=_read_text(file))
    return _pipeline(model, use_callback, endpoint, token, timeout)
