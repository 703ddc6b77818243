import atexit
import json
import os
import shutil
import tempfile

import pytest

# The cache root must not be the user's: point the core library at a folder of the test run
# before anything imports it.
if "ZEB_QUILLO_TEMP_DIRECTORY" not in os.environ:
    _temp = tempfile.mkdtemp(prefix="zeb-quillo-tests-")
    os.environ["ZEB_QUILLO_TEMP_DIRECTORY"] = _temp
    atexit.register(shutil.rmtree, _temp, ignore_errors=True)

pytest_plugins = ["pytest_jupyter.jupyter_server"]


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


@pytest.fixture
def dead_address():
    """host:port of a loopback port that nothing listens on."""
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return f"127.0.0.1:{probe.getsockname()[1]}"
