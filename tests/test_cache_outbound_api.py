"""The cache export through a real server: the archive, the download, the progress events on the
kernel's WebSocket connections, and every way it can fail."""

import asyncio
import io
import json
import locale
import os
import tarfile
import threading
import time
import urllib.parse

import pytest
from tornado.websocket import WebSocketClosedError

from zeb_quillo.server.handlers.cache import cache_outbound_api
from zeb_quillo.server.handlers.cache.cache_outbound_api import CacheExportHandler
from zeb_quillo.server.handlers.event_socket import ZEBQuilloWebSocketHandler
from zeb_quillo.server.handlers.graph_sync_api import dag_cabinet
from zeb_quillo_core.misc.models import ZEBQuilloPipelineModel


pytestmark = pytest.mark.usefixtures("empty_cabinet")


@pytest.fixture
def temp_area(tmp_path, monkeypatch):
    """The system's temporary area, moved where the test can see what is left in it."""
    import tempfile

    area = tmp_path / "temp-area"
    area.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(area))
    return area


def component(identifier, status="successful", cache="cached", folder=None, parents=(), **values):
    return {"identifier": identifier, "name": identifier.upper(), "execution_status": status,
            "diskcache_status": cache, "diskcache_dir": None if folder is None else str(folder),
            "parents": [{"id": p} for p in parents], **values}


def store(kernel, *components):
    dag_cabinet[kernel] = ZEBQuilloPipelineModel(identifier=kernel,
                                                 graph={"components": list(components)})


def cache_folder(root, name, files):
    folder = root / name
    folder.mkdir(parents=True)
    for relative, data in files.items():
        (folder / relative).parent.mkdir(parents=True, exist_ok=True)
        (folder / relative).write_bytes(data)
    return folder


async def export(jp_fetch, **query):
    return await jp_fetch("zeb-quillo", "cache", "export", params=query, raise_error=False)


async def events(conn):
    """The progress events of one export, up to its last one ("successful" or "failed")."""
    got = []
    while not got or got[-1]["status"] not in ("successful", "failed"):
        event = json.loads(await asyncio.wait_for(conn.read_message(), 10))
        assert list(event) == ["procedure", "msg"] and event["procedure"] == "export:cache"
        assert list(event["msg"]) == ["status", "progress"]
        got.append(event["msg"])
    return got


def statuses(progress):
    """The statuses of the events, with the repeated "running" events folded into one."""
    out = []
    for event in progress:
        if not out or out[-1] != event["status"] or event["status"] != "running":
            out.append(event["status"])
    return out


def message_of(response):
    assert response.headers["Content-Length"] == str(len(response.body))
    return json.loads(response.body)["message"]


# ---- a successful export ----------------------------------------------------------------------

async def test_export_describes_packs_and_downloads_the_cached_components(
        jp_fetch, connect, tmp_path, temp_area):
    c1 = cache_folder(tmp_path, "c1", {"b.bin": b"b" * 5000, "A.bin": b"a", "a/x": b"x"})
    c1_new = cache_folder(tmp_path, "c1-new", {"data.csv": b"1,2\n" * 1000})
    store("K",
          component("c1", folder=c1),
          component("c2", cache="uncached", folder=c1),           # not cached
          component("c3", status="failed", folder=c1),            # not successful
          component("c4", parents=["c1"], name="Données ✓"),       # cached, no folder
          component("c1", folder=c1_new, parents=["c4", "c3"],   # same id: last one, first place
                    code="x = 1\n\tprint(x)"))
    first, second = await connect("K", "K")

    response = await export(jp_fetch, kernel_id="K", ipynb_name="work/Churn Model.ipynb")
    assert response.code == 200
    assert response.headers["Content-Type"] == "application/octet-stream"
    assert (response.headers["Content-Disposition"]
            == "attachment; filename=Churn%20Model-diskcache.tar.gz")
    assert response.headers["Content-Length"] == str(len(response.body))

    description = {
        "c1": {"component_name": "C1", "component_metadata": {"description": "", "tags": [],
                                                               "cell_index": None},
               "component_cell_code": "x = 1\n\tprint(x)", "component_cache_dir": str(c1_new),
               "execution_status": "successful", "parent_ids": ["c4", "c3"]},
        "c4": {"component_name": "Données ✓", "component_metadata": {"description": "",
                                                                      "tags": [],
                                                                      "cell_index": None},
               "component_cell_code": "", "component_cache_dir": None,
               "execution_status": "successful", "parent_ids": ["c1"]},
    }
    with tarfile.open(fileobj=io.BytesIO(response.body), mode="r:gz") as tar:
        names = tar.getnames()
        stored = tar.extractfile("pipeline.json").read()
        data = tar.extractfile("component-c1/data.csv").read()
    assert names == ["pipeline.json", "component-c1", "component-c1/data.csv"]
    assert stored == json.dumps(description).encode("ascii")
    assert b"\\u00e9es \\u2713" in stored and b"x = 1\\n\\tprint(x)" in stored
    assert data == b"1,2\n" * 1000

    for conn in (first, second):
        progress = await events(conn)
        assert progress[:2] == [{"status": "invalid", "progress": 0},
                                {"status": "running", "progress": 0}]
        assert progress[-1] == {"status": "successful", "progress": 100}
        assert statuses(progress) == ["invalid", "running", "successful"]
    assert list(temp_area.iterdir()) == []


async def test_export_of_a_kernel_without_connections(jp_fetch, tmp_path, temp_area):
    store("K", component("c1", folder=cache_folder(tmp_path, "c1", {"f": b"f"})))
    response = await export(jp_fetch, kernel_id="K", ipynb_name="nb.ipynb")
    assert response.code == 200
    with tarfile.open(fileobj=io.BytesIO(response.body), mode="r:gz") as tar:
        assert tar.getnames() == ["pipeline.json", "component-c1", "component-c1/f"]
    assert list(temp_area.iterdir()) == []


@pytest.mark.parametrize(
    "ipynb_name, filename",
    [
        ("folder/My Notes.ipynb", "My%20Notes-diskcache.tar.gz"),
        ("a.b.ipynb", "a.b-diskcache.tar.gz"),
        (".ipynb", ".ipynb-diskcache.tar.gz"),
        ("..hidden.ipynb", "..hidden-diskcache.tar.gz"),
        ("notebook", "notebook-diskcache.tar.gz"),
        ("folder/", "-diskcache.tar.gz"),
        ("  données.ipynb ", "donn%C3%A9es-diskcache.tar.gz"),
        ("x+y;z.ipynb", "x%2By%3Bz-diskcache.tar.gz"),
    ],
)
async def test_download_names(jp_fetch, tmp_path, ipynb_name, filename):
    store("K", component("c1"))
    response = await export(jp_fetch, kernel_id="K", ipynb_name=ipynb_name)
    assert response.code == 200
    assert response.headers["Content-Disposition"] == "attachment; filename=" + filename


# ---- refusals before the export begins --------------------------------------------------------

@pytest.mark.parametrize(
    "query, status, message",
    [
        ({}, 400, "kernel_id is required in the parameters of the query."),
        ({"ipynb_name": "nb.ipynb"}, 400, "kernel_id is required in the parameters of the query."),
        ({"kernel_id": "K"}, 400, "ipynb_name is required in the parameters of the query."),
        ({"kernel_id": "", "ipynb_name": "nb.ipynb"}, 500, "kernel_id: '' not valid."),
        ({"kernel_id": "gone", "ipynb_name": "nb.ipynb"}, 500, "kernel_id: 'gone' not valid."),
        ({"kernel_id": "empty", "ipynb_name": "nb.ipynb"}, 500,
         "There are no components in this pipeline."),
        ({"kernel_id": "K", "ipynb_name": "nb.ipynb"}, 500,
         "There is no cache to export in this pipeline. Please run at least one component."),
    ],
)
async def test_refusals_send_no_event_and_make_no_folder(jp_fetch, connect, temp_area, query,
                                                        status, message):
    store("empty")
    store("K", component("c1", status="failed"), component("c2", cache="uncached"))
    [conn] = await connect("K")
    response = await export(jp_fetch, **query)
    assert response.code == status
    assert message_of(response) == message
    assert list(temp_area.iterdir()) == []
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(conn.read_message(), 0.2)


# ---- failures once the export has begun -------------------------------------------------------

def missing_folder(tmp_path, monkeypatch):
    store("K", component("c1", folder=tmp_path / "missing"))
    return "nb.ipynb", f"[Errno 2] No such file or directory: '{tmp_path / 'missing'}'", [
        "invalid", "failed"]


def archive_cannot_be_created(tmp_path, monkeypatch):
    store("K", component("c1", folder=cache_folder(tmp_path, "c1", {"f": b"f"})))
    name = "n" * 300 + ".ipynb"
    return name, "[Errno 36] File name too long: '{temp}/" + "n" * 300 + "-diskcache.tar.gz'", [
        "invalid", "running", "failed"]


def packing_fails_part_way(tmp_path, monkeypatch):
    # The estimate passes (the size function answers for the folder), the packing does not.
    monkeypatch.setattr(cache_outbound_api, "get_dir_size", lambda path: 10)
    present = cache_folder(tmp_path, "c1", {"f": b"f" * 100})
    store("K", component("c1", folder=present), component("c2", folder=tmp_path / "missing"))
    return "nb.ipynb", f"[Errno 2] No such file or directory: '{tmp_path / 'missing'}'", [
        "invalid", "running", "failed"]


@pytest.mark.parametrize("setup", [missing_folder, archive_cannot_be_created,
                                   packing_fails_part_way])
async def test_failures_are_reported_never_sent_as_a_download(jp_fetch, connect, tmp_path,
                                                              temp_area, monkeypatch, setup):
    ipynb_name, message, expected = setup(tmp_path, monkeypatch)
    [conn] = await connect("K")
    response = await export(jp_fetch, kernel_id="K", ipynb_name=ipynb_name)
    assert response.code == 500
    assert response.headers["Content-Type"].startswith("application/json")
    assert "Content-Disposition" not in response.headers
    got = message_of(response)
    if "{temp}" in message:
        temp = os.path.dirname(got.split("'")[1])
        assert os.path.dirname(temp) == str(temp_area)
        assert os.path.basename(temp).startswith("zebquillo-cache-")
        message = message.format(temp=temp)
    assert got == message
    progress = await events(conn)
    assert statuses(progress) == expected
    assert progress[-1] == {"status": "failed", "progress": 0}
    assert list(temp_area.iterdir()) == []


class FakeConnection:
    """A registry entry bound to K whose sends fail as `failures` says, one entry per send."""

    def __init__(self, failures):
        self.kernel_id = "K"
        self.failures = list(failures)

    def write_message(self, message):
        failure = self.failures.pop(0) if self.failures else None
        if failure is not None:
            raise failure


@pytest.mark.parametrize(
    "failures, status, message, expected",
    [
        # Gone while the loop was held: skipped, the export goes on.
        ([WebSocketClosedError()] * 10, 200, None, ["invalid", "running", "successful"]),
        # Any other failure of a send is a failure of the export.
        ([None, RuntimeError("socket broke")], 500, "socket broke",
         ["invalid", "running", "failed"]),
        ([None, RuntimeError()], 500, "RuntimeError", ["invalid", "running", "failed"]),
    ],
)
async def test_sends_skip_closed_connections(jp_fetch, connect, tmp_path, temp_area, failures,
                                             status, message, expected):
    store("K", component("c1", folder=cache_folder(tmp_path, "c1", {"f": b"f"})))
    [conn] = await connect("K")
    fake = FakeConnection(failures)
    ZEBQuilloWebSocketHandler.registry.append(fake)
    try:
        response = await export(jp_fetch, kernel_id="K", ipynb_name="nb.ipynb")
    finally:
        ZEBQuilloWebSocketHandler.registry.remove(fake)
    assert response.code == status
    if message is not None:
        assert message_of(response) == message
    assert statuses(await events(conn)) == expected
    assert list(temp_area.iterdir()) == []


# ---- progress ---------------------------------------------------------------------------------

class ScriptedThread(threading.Thread):
    """Stands in for the packing thread: grows the archive to the given sizes, one step at a time
    with time for several polls between them."""

    sizes = (29, 150)

    def __init__(self, tarfile_path, pipeline_info, cache_info):
        super().__init__()
        self._stop_event = threading.Event()
        self._tarfile_path = tarfile_path

    def stop(self):
        self._stop_event.set()

    def is_stopped(self):
        return self._stop_event.is_set()

    def run(self):
        self._stop_event.clear()
        for size in self.sizes:
            with open(self._tarfile_path, "ab") as f:
                f.write(b"x" * (size - f.tell()))
            time.sleep(0.8)
        self.stop()


async def test_progress_is_the_archive_share_of_the_estimate_uncapped(jp_fetch, connect,
                                                                       monkeypatch):
    store("K", component("c1", folder="/cache/c1"))
    [conn] = await connect("K")
    # An estimate of exactly 100 bytes: the description file and the folder's size.
    description = len(json.dumps({"c1": {
        "component_name": "C1",
        "component_metadata": {"description": "", "tags": [], "cell_index": None},
        "component_cell_code": "", "component_cache_dir": "/cache/c1",
        "execution_status": "successful", "parent_ids": []}}))
    monkeypatch.setattr(cache_outbound_api, "get_dir_size", lambda path: 100 - description)
    monkeypatch.setattr(cache_outbound_api, "CacheCompressThread", ScriptedThread)
    response = await export(jp_fetch, kernel_id="K", ipynb_name="nb.ipynb")
    assert response.code == 200 and response.body == b"x" * 150
    # 29 of 100 bytes is 28 percent in double precision; no event while the archive does not
    # grow; 150 of 100 is 150.
    assert [(e["status"], e["progress"]) for e in await events(conn)] == [
        ("invalid", 0), ("running", 0), ("running", 28), ("running", 150), ("successful", 100)]


# ---- the download -----------------------------------------------------------------------------

async def test_a_client_that_leaves_mid_download_leaves_no_temporary_folder(
        jp_fetch, jp_http_port, jp_base_url, jp_auth_header, tmp_path, temp_area):
    # (jp_fetch starts the server's listening socket; the client here is a raw one.)
    # Random bytes do not compress: an archive far larger than the socket buffers.
    store("K", component("c1", folder=cache_folder(tmp_path, "c1", {"r": os.urandom(48 << 20)})))
    query = urllib.parse.urlencode({"kernel_id": "K", "ipynb_name": "nb.ipynb"})
    reader, writer = await asyncio.open_connection("127.0.0.1", jp_http_port)
    writer.write(
        f"GET {jp_base_url}zeb-quillo/cache/export?{query} HTTP/1.1\r\nHost: localhost\r\n"
        f"Authorization: {jp_auth_header['Authorization']}\r\n\r\n".encode())
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 60)
    assert head.startswith(b"HTTP/1.1 200")
    await reader.readexactly(1 << 20)
    assert len(list(temp_area.iterdir())) == 1  # the download still runs
    writer.transport.abort()
    end = time.monotonic() + 10
    while list(temp_area.iterdir()) and time.monotonic() < end:
        await asyncio.sleep(0.05)
    assert list(temp_area.iterdir()) == []


@pytest.fixture
def c_locale():
    """The process runs under the "C" locale, as a server started with LC_ALL=C does."""
    saved = locale.setlocale(locale.LC_ALL)
    locale.setlocale(locale.LC_ALL, "C")
    yield
    locale.setlocale(locale.LC_ALL, saved)


async def test_non_ascii_names_under_the_c_locale(jp_fetch, tmp_path, c_locale):
    name = "données-" * 20 + "データ.parquet"
    store("K", component("c1", folder=cache_folder(tmp_path, "c1", {name: b"accent"})))
    response = await export(jp_fetch, kernel_id="K", ipynb_name="nb.ipynb")
    assert response.code == 200
    with tarfile.open(fileobj=io.BytesIO(response.body), mode="r:gz") as tar:
        member = tar.getmember(f"component-c1/{name}")
        assert "hdrcharset" not in member.pax_headers
        assert tar.extractfile(member).read() == b"accent"
