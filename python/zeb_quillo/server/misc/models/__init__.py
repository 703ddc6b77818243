"""Data models of the server."""

from typing import Any, Dict, Optional

from pydantic import BaseModel, ConfigDict


class JupyterServerAppInfoModel(BaseModel):
    """The facts of a running Jupyter server, one field per key of its runtime file (stand-in).

    Keys other than these eleven (such as a "notebook_dir" beside "root_dir") are dropped, and a
    fact that the file does not hold is None, as older servers leave some of them out.
    """

    model_config = ConfigDict(extra="ignore")

    base_url: Optional[str] = None
    hostname: Optional[str] = None
    password: Optional[bool] = None
    pid: Optional[int] = None
    port: Optional[int] = None
    root_dir: Optional[str] = None
    secure: Optional[bool] = None
    sock: Optional[str] = None
    token: Optional[str] = None
    url: Optional[str] = None
    version: Optional[str] = None

    def dict(self, **kwargs) -> Dict[str, Any]:  # every field, in declaration order
        return self.model_dump(**kwargs)
