import asyncio
import atexit
import json
import os
import shutil
import socket
import tempfile
import uuid

import pytest

# The cache root must not be the user's: point the core library at a folder of the test run
# before anything imports it.
if "ZEB_QUILLO_TEMP_DIRECTORY" not in os.environ:
    _temp = tempfile.mkdtemp(prefix="zeb-quillo-tests-")
    os.environ["ZEB_QUILLO_TEMP_DIRECTORY"] = _temp
    atexit.register(shutil.rmtree, _temp, ignore_errors=True)

pytest_plugins = ["pytest_jupyter.jupyter_server"]


def pytest_collection_modifyitems(config, items):
    """Inside the private overlay of the root (the second pass of scripts/test.sh) only the tests
    of the fixed system paths run: the others ran in the first pass. The arguments' own -m, -k
    and paths narrow the selection further, as in the first pass."""
    if not os.environ.get("QUILLO_ROOT_OVERLAY"):
        return
    kept, dropped = [], []
    for item in items:
        (kept if item.get_closest_marker("root_overlay") else dropped).append(item)
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = kept


@pytest.fixture
def jp_server_config():
    return {"ServerApp": {"jpserver_extensions": {"zeb_quillo": True}}}


@pytest.fixture
def ws_connect(jp_ws_fetch):
    """Opens an authenticated WebSocket to the event endpoint."""

    async def connect():
        return await jp_ws_fetch("zeb-quillo", "events")

    return connect


async def bind(conn, kernel_id):
    """Binds a connection to a kernel and returns the parsed reply."""
    await conn.write_message(json.dumps({"procedure": "kernel:info", "msg": {"kernel_id": kernel_id}}))
    return json.loads(await conn.read_message())


@pytest.fixture
def platform_double():
    """An HTTP double of the Tarmo platform on 127.0.0.1 (tests/platform_double.py)."""
    from platform_double import PlatformDouble

    double = PlatformDouble()
    yield double
    double.close()


@pytest.fixture
def tarmo_settings():
    """The platform client's settings object (one per process), restored after the test."""
    from zeb_quillo.tarmo.settings import settings

    saved = dict(vars(settings))
    yield settings
    vars(settings).clear()
    vars(settings).update(saved)


def free_port():
    """A loopback port that nothing listens on at the moment of the call."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def dead_address():
    """host:port of a loopback port that nothing listens on."""
    return f"127.0.0.1:{free_port()}"


@pytest.fixture
def connect(ws_connect, jp_asyncio_loop):
    """Opens connections bound to the given kernels (None: left unbound); closes them after the
    test and waits until the server has let them go."""
    from zeb_quillo.server.handlers.event_socket import ZEBQuilloWebSocketHandler

    opened = []

    async def connect_to(*kernels):
        conns = []
        for kernel in kernels:
            conn = await ws_connect()
            if kernel is not None:
                assert (await bind(conn, kernel))["status"] == "successful"
            conns.append(conn)
        opened.extend(conns)
        return conns

    yield connect_to

    async def close_all():
        for conn in opened:
            conn.close()
        end = jp_asyncio_loop.time() + 5
        while ZEBQuilloWebSocketHandler.registry and jp_asyncio_loop.time() < end:
            await asyncio.sleep(0.01)

    jp_asyncio_loop.run_until_complete(close_all())


@pytest.fixture
def empty_cabinet():
    """The pipeline store empty before the test and again after it."""
    from zeb_quillo.server.handlers.graph_sync_api import dag_cabinet

    dag_cabinet.clear()
    yield dag_cabinet
    dag_cabinet.clear()


@pytest.fixture
def running(jp_serverapp, monkeypatch):
    """The kernel ids the server's kernel manager lists as running (a set to change freely)."""
    ids = set()
    monkeypatch.setattr(jp_serverapp.kernel_manager, "list_kernels",
                        lambda: [{"id": k, "name": "python3"} for k in sorted(ids)])
    return ids


def sign_in(settings, double, token, **chosen):
    """Signs the platform client's settings in to the double with `token` over plain HTTP, and
    sets the other settings given (TARMO_WORKSPACE_ID="3", say)."""
    settings.TARMO_API_PROTOCOL = "http"
    settings.TARMO_API_SERVER_URL = double.address
    settings.TOKEN = token
    for name, value in chosen.items():
        setattr(settings, name, value)


def multipart(fields, files):
    """A multipart/form-data body of text fields and files, and its Content-Type header."""
    boundary = "quillo-" + uuid.uuid4().hex
    body = b""
    for name, value in fields.items():
        body += (f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'
                 f"{value}\r\n").encode()
    for name, data in files.items():
        body += (f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; '
                 f'filename="x-diskcache.tar.gz"\r\nContent-Type: application/gzip\r\n\r\n'
                 ).encode() + data + b"\r\n"
    body += f"--{boundary}--\r\n".encode()
    return body, {"Content-Type": f"multipart/form-data; boundary={boundary}"}


async def tarmo_call(jp_fetch, *path, body=None, method=None, **options):
    """(status, parsed reply) of one request to a platform handler under /zeb-quillo/tarmo/; our
    own replies are checked for the house JSON form (house_reply). Without a method it is GET
    when there is no body and POST when there is one; a body that is neither text nor bytes is
    sent as JSON, and a POST without a body sends an empty one. `options` go to jp_fetch."""
    method = method or ("GET" if body is None else "POST")
    data = body if isinstance(body, (str, bytes)) or body is None else json.dumps(body)
    if data is None and method == "POST":
        data = b""
    response = await jp_fetch("zeb-quillo", "tarmo", *path, method=method, body=data,
                              raise_error=False, **options)
    return response.code, house_reply(response)


def house_reply(response):
    """The parsed reply of a platform handler. Unless it is the host's own error reply (it has a
    "traceback"), it is checked to be the house JSON form: its content type, its length in bytes,
    and the bytes json.dumps writes."""
    reply = json.loads(response.body)
    if not (isinstance(reply, dict) and "traceback" in reply):
        assert response.headers["Content-Type"] == "application/json"
        assert response.headers["Content-Length"] == str(len(response.body))
        assert response.body == json.dumps(reply).encode()
    return reply
