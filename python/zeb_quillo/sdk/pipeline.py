"""A loaded pipeline: its parameters, its execution in this process, its writers.

Parameters are the top-level assignments of a literal value in the pipeline's parameters cell
(`alpha = 0.5`, `name: str = "x"`); `parameters_view` maps their names to their values, and
`set_parameters` writes new values into the cell in place, so that code after an assignment
(`beta = alpha * 2`) sees the new value. A name that the cell binds in any other way, or last
assigns something that is not a literal, is not a parameter.

`execute_all` runs the parameters cell and then every component, parents first, in one fresh
namespace of this process, as a kernel would run the notebook's cells. It stops at the first
component that raises, prints that component's traceback to standard error and returns a result
whose `status` is false; it does not raise itself. When the pipeline was loaded with its
callback turned on, each component that ran is reported to the callback's endpoint as one JSON
event (see `Callback`).
"""

import ast
import builtins
import json
import math
import os
import sys
import tempfile
import time
import traceback
from dataclasses import dataclass, field
from typing import Any, Dict, List, Mapping, Optional
from urllib.parse import urlsplit

import requests

from zeb_quillo_core.common.utils import get_python_version
from zeb_quillo_core.misc import ZEBQuilloComponentStatus
from zeb_quillo_core.misc.models import ZEBQuilloPipelineModel
from zeb_quillo_core.misc.pipeline_formats import parents_first, replace_nodes

# The procedure of the event that reports one component's execution to the callback.
COMPONENT_EVENT = "component:executed"


@dataclass
class ExecutionResult:
    """What `execute_all` did: `status` is true when every component ran without raising."""

    status: bool
    executed: List[str] = field(default_factory=list)  # ids of the components that succeeded
    failed: Optional[str] = None  # id of the component that raised ("" for the parameters cell)
    error: Optional[BaseException] = None  # what it raised


class Callback:
    """Reports component executions to an HTTP endpoint.

    Each event is POSTed as JSON to `endpoint`, with the token (when there is one) in the
    `Authorization` header as "Bearer <token>"; connecting and waiting for the answer each give
    up after `timeout` seconds. A post that fails (no connection, a time-out, an HTTP error
    status) is reported once on standard error, without the token, and no further events are
    sent in this run: the pipeline's own run goes on.
    """

    def __init__(self, endpoint: str, token: Optional[str], timeout: float):
        if not isinstance(endpoint, str):
            raise TypeError(f"endpoint must be str, not {type(endpoint).__name__}")
        parts = urlsplit(endpoint)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ValueError("The callback endpoint must be an http or https URL with a host.")
        if token is not None and not isinstance(token, str):
            raise TypeError(f"token must be str or None, not {type(token).__name__}")
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) \
                or not timeout > 0 or not math.isfinite(timeout):
            raise ValueError("The callback timeout must be a positive number of seconds.")
        self.endpoint = endpoint
        self._token = token
        self.timeout = timeout
        self.failed = False

    def __repr__(self) -> str:  # never shows the token
        return f"Callback(endpoint={self._shown_endpoint()!r}, timeout={self.timeout!r})"

    def _shown_endpoint(self) -> str:
        """The endpoint without user info, query or fragment, which may carry credentials."""
        parts = urlsplit(self.endpoint)
        host = parts.hostname or ""
        if ":" in host:
            host = f"[{host}]"
        port = f":{parts.port}" if parts.port else ""
        return f"{parts.scheme}://{host}{port}{parts.path}"

    def _why(self, error: requests.RequestException) -> str:
        if isinstance(error, requests.Timeout):
            return f"no answer within {self.timeout} s"
        if isinstance(error, requests.ConnectionError):
            return "could not connect"
        if isinstance(error, requests.HTTPError):
            return str(error)
        return type(error).__name__

    def send(self, event: Dict[str, Any]) -> bool:
        if self.failed:
            return False
        headers = {"Authorization": f"Bearer {self._token}"} if self._token else {}
        try:
            answer = requests.post(self.endpoint, json=event, headers=headers,
                                   timeout=self.timeout)
            if answer.status_code >= 400:
                raise requests.HTTPError(f"the endpoint answered {answer.status_code}")
        except requests.RequestException as error:
            self.failed = True
            print(f"zeb-quillo: the callback to {self._shown_endpoint()} failed "
                  f"({self._why(error)}); no further events are sent.", file=sys.stderr,
                  flush=True)
            return False
        return True


# ---- the parameters cell -----------------------------------------------------------------------

def _bound_names(statement: ast.stmt) -> List[str]:
    """Every name a statement may bind (an over-estimate is fine: it only removes parameters)."""
    names = []
    if isinstance(statement, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
        names.append(statement.name)
    for node in ast.walk(statement):
        if isinstance(node, ast.Name) and isinstance(node.ctx, (ast.Store, ast.Del)):
            names.append(node.id)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names.extend((a.asname or a.name).split(".")[0] for a in node.names)
        elif isinstance(node, (ast.Global, ast.Nonlocal)):
            names.extend(node.names)
    return names


def _parameter_assignments(code: str) -> Dict[str, ast.expr]:
    """The value node of each parameter's last assignment, in the order names first appear."""
    try:
        tree = ast.parse(code)
    except SyntaxError as error:
        raise ValueError(f"The parameters cell is not valid Python: {error}") from None
    last: Dict[str, Optional[ast.expr]] = {}
    for statement in tree.body:
        target = None
        if isinstance(statement, ast.Assign) and len(statement.targets) == 1:
            target = statement.targets[0]
        elif isinstance(statement, ast.AnnAssign) and statement.value is not None:
            target = statement.target
        if isinstance(target, ast.Name):
            last[target.id] = statement.value
            continue
        for name in _bound_names(statement):
            last[name] = None
    found = {}
    for name, value in last.items():
        if value is None:
            continue
        try:
            ast.literal_eval(value)
        except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
            continue
        found[name] = value
    return found


def _literal(name: str, value: Any) -> str:
    """Python source that evaluates to `value`."""
    if isinstance(value, float) and not math.isfinite(value):
        return f"float({str(value)!r})"
    text = repr(value)
    try:
        same = ast.literal_eval(text) == value and type(ast.literal_eval(text)) is type(value)
    except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
        same = False
    if not same:
        raise TypeError(f"parameter {name!r}: a {type(value).__name__} value cannot be written "
                        "into the parameters cell")
    return text


# ---- the pipeline ------------------------------------------------------------------------------


def _write_atomically(file: str, text: str) -> None:
    """Writes `text` as UTF-8 to `file` through a temporary file in the same folder that then
    replaces it, so a failed write leaves neither a half-written file nor a stray one. A file
    that existed keeps its permission bits; a new one gets those the umask allows."""
    path = os.fspath(file)
    folder = os.path.dirname(os.path.abspath(path))
    try:
        mode = os.stat(path).st_mode & 0o7777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=f".{os.path.basename(path)}.",
                                         suffix=".tmp")
    try:
        with os.fdopen(handle, "w", encoding="utf-8", newline="") as out:
            out.write(text)
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise


class QuilloPipeline:
    """A pipeline loaded from a file, ready to run and to be written in another format."""

    def __init__(self, model: ZEBQuilloPipelineModel, callback: Optional[Callback] = None):
        self.model = model
        self.callback = callback

    # -- parameters --

    @property
    def parameters_view(self) -> Dict[str, Any]:
        """The pipeline's parameters, name to value (a new map at each read)."""
        if not self.model.parameters:
            return {}
        return {name: ast.literal_eval(node)
                for name, node in _parameter_assignments(self.model.parameters).items()}

    def set_parameters(self, new_parameters: Mapping[str, Any]) -> None:
        """Writes the values of `new_parameters` into the parameters cell. Every name must be a
        parameter of the pipeline; a value equal to the current one leaves its text as it is."""
        if not isinstance(new_parameters, Mapping):
            raise TypeError(f"new_parameters must be a mapping, not "
                            f"{type(new_parameters).__name__}")
        code = self.model.parameters or ""
        assignments = _parameter_assignments(code) if code else {}
        unknown = [name for name in new_parameters if name not in assignments]
        if unknown:
            raise ValueError("The pipeline has no parameter named " + ", ".join(
                repr(name) for name in unknown) + ".")
        replacements = {}
        for name, value in new_parameters.items():
            node = assignments[name]
            current = ast.literal_eval(node)
            if type(current) is type(value) and current == value:
                continue
            replacements[node] = _literal(name, value)
        if replacements:
            self.model.parameters = replace_nodes(code, replacements)

    # -- execution --

    def _report(self, component, status: str, elapsed: float,
                error: Optional[BaseException]) -> None:
        if self.callback is None:
            return
        self.callback.send({
            "procedure": COMPONENT_EVENT,
            "pipeline_id": self.model.identifier,
            "pipeline_name": self.model.name,
            "component_id": component.identifier,
            "component_name": component.name,
            "status": status,
            "elapsed_seconds": round(elapsed, 6),
            "error": None if error is None else "".join(
                traceback.format_exception_only(type(error), error)).strip(),
        })

    def execute_all(self, optimize_memory: bool = False, send_to_front: bool = True,
                    verbose: bool = False) -> ExecutionResult:
        """Runs the parameters cell, then every component, parents first, in one fresh namespace.

        `verbose` prints one line per component on standard error. `optimize_memory` collects
        garbage after each component. `send_to_front` is accepted for the product SDK's sake: a
        run from the command line has no front end to update.
        """
        ordered = parents_first(self.model)  # checks the graph before anything runs
        namespace: Dict[str, Any] = {"__name__": "__main__", "__builtins__": builtins}
        result = ExecutionResult(status=True)
        steps = []
        if self.model.parameters:
            steps.append((None, self.model.parameters, "<parameters>"))
        steps.extend((c, c.code, f"<component {c.name}>") for c in ordered)
        for component, code, where in steps:
            started = time.monotonic()
            try:
                exec(compile(code, where, "exec"), namespace)
            except Exception as error:
                elapsed = time.monotonic() - started
                # The traceback from the component's own code on (this frame left out).
                traceback.print_exception(type(error), error, error.__traceback__.tb_next,
                                          file=sys.stderr)
                sys.stderr.flush()
                result.status, result.error = False, error
                result.failed = "" if component is None else component.identifier
                if component is not None:
                    component.execution_status = ZEBQuilloComponentStatus.FAILED
                    self._report(component, "failed", elapsed, error)
                    if verbose:
                        print(f"{component.name}: failed after {elapsed:.3f} s", file=sys.stderr)
                return result
            elapsed = time.monotonic() - started
            if component is None:
                continue
            component.execution_status = ZEBQuilloComponentStatus.SUCCESSFUL
            result.executed.append(component.identifier)
            self._report(component, "successful", elapsed, None)
            if verbose:
                print(f"{component.name}: successful in {elapsed:.3f} s", file=sys.stderr)
            if optimize_memory:
                import gc

                gc.collect()
        return result

    # -- writers --

    def convert_to_ipynb(self, file: str) -> None:
        """Writes the pipeline as a notebook (nbformat 4)."""
        _write_atomically(file, json.dumps(self.model.to_ipynb(), indent=1,
                                           ensure_ascii=False) + "\n")

    def convert_to_json(self, file: str) -> None:
        """Writes the pipeline in the product JSON format."""
        _write_atomically(file, json.dumps(self.model.to_zebquillo_dict(), indent=2,
                                           ensure_ascii=False) + "\n")

    def convert_to_kfp(self, file: str) -> None:
        """Writes the pipeline as Kubeflow Pipelines YAML whose steps run in the image of this
        interpreter's Python version."""
        _write_atomically(file, self.model.to_kfp_yaml(
            docker_image=f"python:{get_python_version()}"))
