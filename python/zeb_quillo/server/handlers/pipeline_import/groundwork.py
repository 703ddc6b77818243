"""The pipeline-import handler base (stand-in of the product's own base class).

A subclass converts the pipeline it is sent and hands the reply map to `_finish_with_result`,
which writes it as the house JSON reply and finishes the request.
"""

import json
from typing import Any, Dict

from jupyter_server.base.handlers import APIHandler


class BasePipelineImportHandler(APIHandler):
    """Writes the reply of a pipeline import."""

    def _finish_with_result(self, status_code: int, result: Dict[str, Any]) -> None:
        text = json.dumps(result)
        self.set_header("Content-Type", "application/json")
        self.set_header("Content-Length", len(text.encode("utf-8")))
        self.set_status(int(status_code))
        self.finish(text)
