"""The information-handler base (stand-in of the product's own base class).

A subclass supplies `_get_info`, returning an HTTP status and a JSON-ready map; the base's GET
writes them as the house JSON reply. An error raised by `_get_info` is not caught here, so it
ends in the host's own 500 reply.
"""

import json
from typing import Any, Dict, Tuple

from jupyter_server.base.handlers import APIHandler
from tornado import web


class BaseInfoHandler(APIHandler):
    """GET answers with the status and map that the subclass's `_get_info` returns."""

    def _get_info(self) -> Tuple[int, Dict[str, Any]]:
        raise NotImplementedError

    def _finish_with_result(self, status: int, result: Dict[str, Any]) -> None:
        text = json.dumps(result)
        self.set_header("Content-Type", "application/json")
        self.set_header("Content-Length", len(text.encode("utf-8")))
        self.set_status(status)
        self.finish(text)

    @web.authenticated
    def get(self) -> None:
        status, result = self._get_info()
        self._finish_with_result(status, result)
