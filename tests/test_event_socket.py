import asyncio
import json

from types import SimpleNamespace

import pytest
import tornado.websocket
from tornado.httpclient import HTTPClientError, HTTPRequest

from conftest import bind
from zeb_quillo.server.handlers.event_socket import ZEBQuilloWebSocketHandler


async def until(predicate, timeout=5.0):
    """Lets the server's event loop run until `predicate` holds."""
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while not predicate():
        assert loop.time() < end, "condition not reached"
        await asyncio.sleep(0.01)


async def test_kernel_info_binds_and_rebinds(ws_connect):
    conn = await ws_connect()
    reply = await bind(conn, "K1")
    assert reply == {"procedure": "kernel:info", "status": "successful", "kernelID": "K1"}
    assert list(reply) == ["procedure", "status", "kernelID"]
    [entry] = ZEBQuilloWebSocketHandler.registry
    assert entry.kernel_id == "K1"

    assert (await bind(conn, "K2"))["kernelID"] == "K2"
    assert ZEBQuilloWebSocketHandler.registry[0].kernel_id == "K2"
    conn.close()
    await until(lambda: not ZEBQuilloWebSocketHandler.registry)


@pytest.mark.parametrize(
    "payload, expected",
    [
        ({"msg": {"kernel_id": "K"}}, "The 'procedure' is not defined in the payload."),
        ([1, 2], "The 'procedure' is not defined in the payload."),
        (
            {"procedure": "pipeline:updated", "msg": {"kernel_id": "K"}},
            {"procedure": "pipeline:updated", "status": "failed",
             "message": "'pipeline:updated' is an unsupported 'procedure'"},
        ),
        (
            {"procedure": None},
            {"procedure": None, "status": "failed", "message": "'null' is an unsupported 'procedure'"},
        ),
        (
            {"procedure": "\ud800"},
            {"procedure": "\ud800", "status": "failed",
             "message": "'\ud800' is an unsupported 'procedure'"},
        ),
        *[
            (
                {"procedure": "kernel:info", **msg},
                {"procedure": "kernel:info", "status": "failed",
                 "message": "The 'msg' is not defined in the payload."},
            )
            for msg in ({}, {"msg": None}, {"msg": {}}, {"msg": ""}, {"msg": []}, {"msg": 0}, {"msg": False})
        ],
        *[
            (
                {"procedure": "kernel:info", "msg": msg},
                {"procedure": "kernel:info", "status": "failed",
                 "message": "The 'kernel_id' is not defined in the 'msg'."},
            )
            for msg in ({"kernel": "K"}, "kernel_id", ["kernel_id"], 5)
        ],
    ],
)
async def test_refused_requests_keep_the_binding(ws_connect, payload, expected):
    conn = await ws_connect()
    await bind(conn, "before")
    await conn.write_message(json.dumps(payload))
    text = await conn.read_message()
    if isinstance(expected, str):
        assert text == expected
    else:
        assert json.loads(text) == expected
        assert list(json.loads(text)) == ["procedure", "status", "message"]
    assert ZEBQuilloWebSocketHandler.registry[0].kernel_id == "before"
    conn.close()
    await until(lambda: not ZEBQuilloWebSocketHandler.registry)


@pytest.mark.parametrize(
    "frame, binary",
    [
        (json.dumps({"procedure": "kernel:info", "msg": {"kernel_id": 7}}), False),
        ("not json", False),
        (b'{"procedure": "kernel:info", "msg": {"kernel_id": "K"}}', True),
    ],
)
async def test_bad_input_drops_the_connection(ws_connect, frame, binary):
    conn = await ws_connect()
    await bind(conn, "kept")
    await conn.write_message(frame, binary=binary)
    assert await conn.read_message() is None  # closed by the server, no reply
    await until(lambda: not ZEBQuilloWebSocketHandler.registry)


async def test_broadcast_reaches_every_connection_in_opening_order(ws_connect):
    conns = [await ws_connect() for _ in range(4)]
    for conn, kernel in zip(conns, ["K", "K", "L"]):
        await bind(conn, kernel)
    await until(lambda: len(ZEBQuilloWebSocketHandler.registry) == 4)
    assert [e.kernel_id for e in ZEBQuilloWebSocketHandler.registry] == ["K", "K", "L", ""]

    ZEBQuilloWebSocketHandler.broadcast("hello, everyone")
    assert [await c.read_message() for c in conns] == ["hello, everyone"] * 4

    with pytest.raises(TypeError):
        ZEBQuilloWebSocketHandler.broadcast(b"bytes")

    conns[0].close()
    await until(lambda: len(ZEBQuilloWebSocketHandler.registry) == 3)
    assert [e.kernel_id for e in ZEBQuilloWebSocketHandler.registry] == ["K", "L", ""]
    for conn in conns[1:]:
        conn.close()
    await until(lambda: not ZEBQuilloWebSocketHandler.registry)


async def test_handshake_needs_login_and_same_origin(
    http_server_client, jp_http_port, jp_base_url, jp_auth_header
):
    url = f"ws://localhost:{jp_http_port}{jp_base_url}zeb-quillo/events"
    with pytest.raises(HTTPClientError) as refused:
        await tornado.websocket.websocket_connect(url)
    assert refused.value.code == 403

    foreign = {**jp_auth_header, "Origin": "http://evil.example:1234"}
    with pytest.raises(HTTPClientError) as refused:
        await tornado.websocket.websocket_connect(HTTPRequest(url, headers=foreign))
    assert refused.value.code == 403

    same = {**jp_auth_header, "Origin": f"http://localhost:{jp_http_port}"}
    conn = await tornado.websocket.websocket_connect(HTTPRequest(url, headers=same))
    assert (await bind(conn, "K"))["status"] == "successful"
    conn.close()
    await until(lambda: not ZEBQuilloWebSocketHandler.registry)


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE", "PATCH"])
@pytest.mark.parametrize("origin", [None, "same", "foreign"])
@pytest.mark.parametrize("login", [False, True], ids=["anonymous", "token"])
async def test_other_methods_on_the_socket_route_are_refused_cleanly(
    http_server_client, jp_http_port, jp_base_url, jp_auth_header, method, origin, login
):
    headers = dict(jp_auth_header) if login else {}
    if origin:
        headers["Origin"] = {"same": f"http://localhost:{jp_http_port}",
                             "foreign": "http://evil.example:1234"}[origin]
    response = await http_server_client.fetch(
        f"{jp_base_url}zeb-quillo/events", method=method, headers=headers,
        body=None if method == "DELETE" else b"{}", allow_nonstandard_methods=True,
        raise_error=False)
    assert response.code in (403, 404, 405)


def test_check_origin_takes_the_hosts_calling_forms():
    request = SimpleNamespace(headers={"Host": "localhost:8888"})
    handler = ZEBQuilloWebSocketHandler.__new__(ZEBQuilloWebSocketHandler)
    handler.request = request
    handler.application = SimpleNamespace(settings={})
    assert handler.check_origin("http://localhost:8888")
    assert not handler.check_origin("http://evil.example:8888")
    assert handler.check_origin()  # no Origin header: not a cross-origin browser request
    request.headers["Origin"] = "http://evil.example:8888"
    assert not handler.check_origin()
    request.headers["Origin"] = "http://localhost:8888"
    assert handler.check_origin()


def test_kernel_id_property_takes_only_text():
    handler = ZEBQuilloWebSocketHandler.__new__(ZEBQuilloWebSocketHandler)
    handler._kernel_id = "K"
    for bad in (None, 3, b"K"):
        with pytest.raises(TypeError):
            handler.kernel_id = bad
    assert handler.kernel_id == "K"
