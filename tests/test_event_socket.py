import asyncio
import base64
import gc
import json
import os
import socket
import struct
import weakref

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


def test_close_takes_out_its_own_entry_and_those_of_connections_gone(monkeypatch):
    """The close handling tells entries by the connection they stand for: its own goes, so do
    weak entries whose connection no longer exists, and the others stay in their order."""
    def make():
        return ZEBQuilloWebSocketHandler.__new__(ZEBQuilloWebSocketHandler)

    closing, before, after, gone = make(), make(), make(), make()
    plain = make()  # an entry that is the connection itself, not a weak proxy of it
    entries = [weakref.proxy(before), weakref.proxy(gone), weakref.proxy(closing), plain,
               weakref.ref(after)]
    monkeypatch.setattr(ZEBQuilloWebSocketHandler, "registry", list(entries))
    del gone
    gc.collect()
    closing.on_close()
    kept = ZEBQuilloWebSocketHandler.registry
    assert len(kept) == 3
    assert all(a is b for a, b in zip(kept, [entries[0], plain, entries[4]]))


class SilentPeer:
    """A WebSocket client on a raw socket that binds to a kernel and then reads nothing more.

    Its receive buffer is made small, so that what the server sends soon waits in the server's
    own buffers."""

    def __init__(self, sock):
        self.sock = sock

    @classmethod
    async def open(cls, port, path, headers, kernel_id):
        loop = asyncio.get_running_loop()
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.setblocking(False)
        await loop.sock_connect(sock, ("127.0.0.1", port))
        peer = cls(sock)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [f"GET {path} HTTP/1.1", f"Host: localhost:{port}", "Upgrade: websocket",
                 "Connection: Upgrade", f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13",
                 *(f"{name}: {value}" for name, value in headers.items())]
        await loop.sock_sendall(sock, ("\r\n".join(lines) + "\r\n\r\n").encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            answer += await peer.recv(1)
        assert answer.startswith(b"HTTP/1.1 101 "), answer
        await peer.send_text(json.dumps({"procedure": "kernel:info",
                                         "msg": {"kernel_id": kernel_id}}))
        assert json.loads(await peer.read_text())["status"] == "successful"
        return peer

    async def recv(self, size):
        data = await asyncio.get_running_loop().sock_recv(self.sock, size)
        if not data:
            raise EOFError
        return data

    async def exactly(self, size):
        data = b""
        while len(data) < size:
            data += await self.recv(size - len(data))
        return data

    async def send_text(self, text):
        payload, mask = text.encode(), os.urandom(4)
        assert len(payload) < 1 << 16
        size = (bytes([0x80 | len(payload)]) if len(payload) < 126
                else bytes([0x80 | 126]) + struct.pack("!H", len(payload)))
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        frame = bytes([0x81]) + size + mask + masked
        await asyncio.get_running_loop().sock_sendall(self.sock, frame)

    async def read_text(self):
        first, second = await self.exactly(2)
        assert first == 0x81
        size = second & 0x7F
        if size == 126:
            size = struct.unpack("!H", await self.exactly(2))[0]
        elif size == 127:
            size = struct.unpack("!Q", await self.exactly(8))[0]
        return (await self.exactly(size)).decode()

    async def closed_by_server(self):
        """Reads on until the server's end of the connection is gone."""
        try:
            while True:
                await asyncio.wait_for(self.recv(1 << 20), 5)
        except (EOFError, ConnectionResetError):
            return True


@pytest.mark.parametrize("silent_count", [1, 8, 16])
async def test_peers_that_do_not_read_are_closed_and_the_others_lose_nothing(
    jp_fetch, jp_http_port, jp_base_url, jp_auth_header, connect, running, monkeypatch,
    silent_count
):
    from zeb_quillo.server.handlers import event_socket

    monkeypatch.setattr(event_socket, "MAX_UNSENT_BYTES", 1 << 20)
    running.add("K")
    # The silent peers open first and the reader last, so that closing them, several within one
    # relay, is what the walk over the registry has to get past before it reaches the reader.
    silent = [await SilentPeer.open(jp_http_port, f"{jp_base_url}zeb-quillo/events",
                                    jp_auth_header, "K") for _ in range(silent_count)]
    [reader] = await connect("K")
    await until(lambda: len(ZEBQuilloWebSocketHandler.registry) == silent_count + 1)
    silent_handlers = [e.__repr__.__self__  # the connections themselves, not the weak proxies
                       for e in ZEBQuilloWebSocketHandler.registry[:silent_count]]

    # Each event is below the bound, so a peer that reads keeps up; all of them together are far
    # more than the socket buffers between the server and a silent peer can hold.
    events = [{"procedure": "test:bulk", "status": None, "msg": str(i),
               "successful": {"data": "x" * (128 << 10)}} for i in range(100)]
    received = []

    async def read_all():
        while len(received) < len(events):
            received.append(json.loads(await reader.read_message()))

    reading = asyncio.ensure_future(read_all())
    for event in events:
        response = await jp_fetch("zeb-quillo", "kernels", "K", method="POST",
                                  body=json.dumps(event))
        assert response.code == 200
    await asyncio.wait_for(reading, 30)

    assert received == events
    assert [e.kernel_id for e in ZEBQuilloWebSocketHandler.registry] == ["K"]
    for handler in silent_handlers:
        assert handler.ws_connection is None  # aborted: nothing of its backlog is kept
    for peer in silent:
        assert await peer.closed_by_server()
        peer.sock.close()


async def test_a_message_larger_than_the_bound_closes_the_connection(ws_connect, monkeypatch):
    """The bound counts the message about to be sent too, replies included."""
    from zeb_quillo.server.handlers import event_socket

    conn = await ws_connect()
    await until(lambda: len(ZEBQuilloWebSocketHandler.registry) == 1)
    monkeypatch.setattr(event_socket, "MAX_UNSENT_BYTES", 20)
    await conn.write_message(json.dumps({"procedure": "kernel:info", "msg": {"kernel_id": "K"}}))
    assert await conn.read_message() is None  # closed, no reply
    assert not ZEBQuilloWebSocketHandler.registry


@pytest.mark.parametrize("hang_up", [False, True], ids=["closed for the backlog", "peer hangs up"])
async def test_replies_to_peers_that_do_not_read_leave_one_warning_and_no_traceback(
    jp_http_port, jp_base_url, jp_auth_header, ws_connect, monkeypatch, caplog, hang_up
):
    """Peers that ask and ask and never read what they are answered: the replies that wait for
    them when they are closed, or when they hang up themselves, fail later; the log says once
    that a connection was closed and holds no failure of a write, and the server serves on."""
    from zeb_quillo.server.handlers import event_socket

    monkeypatch.setattr(event_socket, "MAX_UNSENT_BYTES", 64 << 10)
    # Each reply carries the kernel id back: a few KiB, so the socket buffers between the server
    # and a peer fill after a few hundred of them.
    request = json.dumps({"procedure": "kernel:info", "msg": {"kernel_id": "K" * (8 << 10)}})
    path = f"{jp_base_url}zeb-quillo/events"
    peers = [await SilentPeer.open(jp_http_port, path, jp_auth_header, "K") for _ in range(2)]
    await until(lambda: len(ZEBQuilloWebSocketHandler.registry) == len(peers))

    async def ask_on(peer):
        # Until the server closes the connection, or, for a peer that hangs up, a burst that
        # leaves replies waiting and requests unread when it goes. Never a read.
        closed = False
        try:
            for _ in range(200 if hang_up else 1 << 20):
                await peer.send_text(request)
        except OSError:
            closed = True
        peer.sock.close()
        return closed

    closed = await asyncio.wait_for(asyncio.gather(*map(ask_on, peers)), 30)
    if not hang_up:
        assert all(closed)
    await until(lambda: not ZEBQuilloWebSocketHandler.registry)
    await asyncio.sleep(0.2)  # the writes that waited fail now
    gc.collect()  # and an unretrieved failure is reported when its task is collected
    await asyncio.sleep(0)

    text = caplog.text
    for fault in ("Task exception was never retrieved", "Uncaught exception", "Traceback"):
        assert fault not in text
    if not hang_up:
        warnings = [r for r in caplog.records
                    if r.getMessage().startswith("Closing a connection of the event socket")]
        assert len(warnings) == len(peers)

    conn = await ws_connect()  # the server serves on
    assert (await bind(conn, "L"))["status"] == "successful"
    conn.close()
    await until(lambda: not ZEBQuilloWebSocketHandler.registry)
