"""The Jupyter server facts read from the runtime file."""

import json
import os
import pathlib
import warnings
from decimal import Decimal

import jupyter_server.serverapp
import pytest
from pydantic import ValidationError

from zeb_quillo.server.misc import JupyterServerAppInfo
from zeb_quillo.server.misc.models import JupyterServerAppInfoModel

FIELDS = ["base_url", "hostname", "password", "pid", "port", "root_dir", "secure", "sock",
          "token", "url", "version"]

FACTS = {
    "base_url": "/a/", "hostname": "localhost", "password": False, "pid": 4242, "port": 8888,
    "root_dir": "/home/me", "secure": False, "sock": "", "token": "t0k3n",
    "url": "http://localhost:8888/a/", "version": "2.0.0",
}

ME = os.getpid()
OTHER = 4242
SERVER_VERSION = str(jupyter_server.serverapp.__version__)


@pytest.fixture
def runtime_dir(tmp_path, monkeypatch):
    """The folder that the host reports as the Jupyter runtime folder."""
    monkeypatch.setattr(jupyter_server.serverapp, "jupyter_runtime_dir", lambda: str(tmp_path))
    return tmp_path


def write(folder, prefix, pid, content):
    """Writes a runtime file: bytes as they are, anything else as its JSON text."""
    path = folder / f"{prefix}-{pid}.json"
    path.write_bytes(content if isinstance(content, bytes) else json.dumps(content).encode())
    return path


def without(*keys, **changes):
    return {**{k: v for k, v in FACTS.items() if k not in keys}, **changes}


@pytest.mark.parametrize(
    "files, pid, expected",
    [
        pytest.param({"jpserver": FACTS, "nbserver": {**FACTS, "root_dir": "/nb"}}, None, FACTS,
                     id="both files: jpserver wins"),
        pytest.param({"nbserver": without("root_dir", notebook_dir="/nb")}, None,
                     {**FACTS, "root_dir": "/nb"}, id="only nbserver, notebook_dir as root"),
        pytest.param({"jpserver": {**FACTS, "notebook_dir": "/nb"}}, None, FACTS,
                     id="both root keys keep root_dir"),
        pytest.param({"jpserver": without("root_dir", root_dir=None, notebook_dir="/nb")}, None,
                     {**FACTS, "root_dir": None}, id="null root_dir counts as present"),
        pytest.param({"jpserver": without("version")}, None, {**FACTS, "version": SERVER_VERSION},
                     id="no version: the running server's"),
        pytest.param({"jpserver": {**FACTS, "version": None}}, None, {**FACTS, "version": None},
                     id="null version counts as present"),
        pytest.param({"jpserver": {"port": 1}}, None,
                     {**dict.fromkeys(FIELDS), "port": 1, "version": SERVER_VERSION},
                     id="missing facts are None"),
        pytest.param({"jpserver": {**FACTS, "port": "9999", "pid": 7.0}}, None,
                     {**FACTS, "port": 9999, "pid": 7}, id="record converts numbers"),
        pytest.param({"jpserver": FACTS}, OTHER, {**FACTS, "port": 1111}, id="explicit pid"),
        pytest.param({"jpserver": FACTS}, float(OTHER), {**FACTS, "port": 1111},
                     id="explicit pid as float"),
        pytest.param({"jpserver": FACTS}, Decimal(OTHER), {**FACTS, "port": 1111},
                     id="explicit pid as Decimal"),
        pytest.param({}, None, FileNotFoundError, id="neither file"),
        *[pytest.param({"jpserver": doc}, None, TypeError, id=f"top level {type(doc).__name__}")
          for doc in ([FACTS], "text", 3, None)],
        pytest.param({"jpserver": json.dumps({**FACTS, "root_dir": "/caf\xe9"},
                                             ensure_ascii=False).encode()},
                     None, {**FACTS, "root_dir": "/caf\xe9"}, id="UTF-8 text"),
        pytest.param({"jpserver": b"{not json"}, None, json.JSONDecodeError, id="not JSON"),
        pytest.param({"jpserver": '{"root_dir": "/caf\xe9"}'.encode("latin-1")}, None,
                     UnicodeDecodeError, id="not UTF-8"),
        pytest.param({"jpserver": {**FACTS, "port": "eighty"}}, None, ValidationError,
                     id="record refuses a value"),
        pytest.param({"jpserver": FACTS}, "4242", TypeError, id="pid as text refused"),
        pytest.param({"jpserver": FACTS}, [OTHER], TypeError, id="pid as list refused"),
    ],
)
def test_runtime_file_situations(runtime_dir, files, pid, expected):
    for prefix, content in files.items():
        write(runtime_dir, prefix, ME, content)
    # Another process's file, told apart by its port, for the explicit-pid cases.
    write(runtime_dir, "jpserver", OTHER, {**FACTS, "port": 1111})

    if isinstance(expected, type):
        with pytest.raises(expected) as failure:
            JupyterServerAppInfo(pid) if pid is not None else JupyterServerAppInfo()
        if expected is FileNotFoundError:
            assert failure.value.filename == str(runtime_dir / f"nbserver-{ME}.json")
        return

    info = JupyterServerAppInfo(pid) if pid is not None else JupyterServerAppInfo()
    facts = info.dict()
    assert list(facts) == FIELDS
    assert facts == expected
    assert {name: getattr(info, name) for name in FIELDS} == expected


def test_jpserver_link_to_a_missing_target_falls_back_to_nbserver(runtime_dir):
    (runtime_dir / f"jpserver-{ME}.json").symlink_to(runtime_dir / "gone.json")
    write(runtime_dir, "nbserver", ME, {**FACTS, "port": 2222})
    assert JupyterServerAppInfo().port == 2222


def test_runtime_folder_must_be_text(tmp_path, monkeypatch):
    write(tmp_path, "jpserver", ME, FACTS)
    monkeypatch.setattr(jupyter_server.serverapp, "jupyter_runtime_dir",
                        lambda: pathlib.Path(tmp_path))
    with pytest.raises(TypeError):
        JupyterServerAppInfo()


def test_runtime_folder_from_the_environment(tmp_path, monkeypatch):
    monkeypatch.setenv("JUPYTER_RUNTIME_DIR", str(tmp_path))
    write(tmp_path, "jpserver", ME, FACTS)
    assert JupyterServerAppInfo().dict() == FACTS


def test_each_construction_reads_the_file_anew(runtime_dir):
    write(runtime_dir, "jpserver", ME, FACTS)
    before = JupyterServerAppInfo()
    write(runtime_dir, "jpserver", ME, {**FACTS, "port": 9000, "root_dir": "/elsewhere"})
    after = JupyterServerAppInfo()
    assert (before.port, before.root_dir) == (8888, "/home/me")
    assert before.dict() == FACTS
    assert (after.port, after.root_dir) == (9000, "/elsewhere")


def test_changing_the_returned_map_leaves_the_instance(runtime_dir):
    """Callers add their own keys to the map (the endpoint adds "cookie")."""
    write(runtime_dir, "jpserver", ME, FACTS)
    info = JupyterServerAppInfo()
    info.dict()["port"] = 1
    assert info.port == 8888 and info.dict()["port"] == 8888


@pytest.mark.parametrize(
    "field, stored, expected",
    [
        ("token", "abc", "abc"),
        ("token", None, None),
        ("token", 5, TypeError),
        ("root_dir", b"/bytes", TypeError),
        ("port", 8888, 8888),
        ("port", None, None),
        ("port", 8888.9, 8888),
        ("port", Decimal("12.5"), 12),
        ("pid", "12", TypeError),
        ("password", "yes", "yes"),
        ("secure", None, None),
    ],
)
def test_property_type_rules(runtime_dir, field, stored, expected):
    write(runtime_dir, "jpserver", ME, FACTS)
    info = JupyterServerAppInfo()
    # A record that does not validate its values, as another model might be.
    info._server_info = JupyterServerAppInfoModel.model_construct(**{**FACTS, field: stored})
    if expected is TypeError:
        with pytest.raises(TypeError):
            getattr(info, field)
    else:
        value = getattr(info, field)
        assert value == expected and type(value) is type(expected)


def test_record_dict_gives_no_deprecation_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert JupyterServerAppInfoModel(**FACTS).dict() == FACTS
