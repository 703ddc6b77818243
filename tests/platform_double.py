"""An HTTP double of the Tarmo platform for the tests.

A small threaded HTTP server on 127.0.0.1 in a thread of its own: the handlers under test hold the
Jupyter server's event loop while they wait for the platform, so a double on that loop would
deadlock. Each test steers it through its route table and reads the log of the requests it got.

    double.route("POST", "/auth/login", json={"token": "t"})
    double.route("GET", "/users/me", status=401, json={"code": "X", "message": "no"})
    double.route("GET", "/slow", handler=lambda request: (time.sleep(2), (200, {}, {}))[1])
    double.route("GET", "/drip", json={"a": 1}, trickle="headers")  # one byte every 0.5 s
    double.route("GET", "/endless", body=b"x" * 100, length=False)  # ended by closing

A route may deliver its reply slowly: with `trickle="headers"` every byte of it, from the status
line on, and with `trickle="body"` every byte after the headers, each TRICKLE_INTERVAL after the
one before; `trickles_finished` counts the slow replies written to their end. With
`length=False` the reply has no Content-Length and ends when the double closes the connection.

Every route but those named in `open_paths` demands the bearer token in `token` (when it is set):
a request without it gets 401 with a platform error body. A request for a path with no route gets
404 with a platform error body.

    double.forward("/webdav/", "http://127.0.0.1:8081")

passes every request under a path prefix, of any method, once it has passed the token check, to
another server (path and query unchanged) and relays its answer: a front that demands the bearer
token before a service that asks for none.
"""

import http.client
import json as jsonlib
import sys
import threading
from dataclasses import dataclass, field
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


# Headers of one connection, not passed on by a relay.
_HOP_HEADERS = {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
                "trailer", "transfer-encoding", "upgrade"}

# The pause between two bytes of a reply that trickles.
TRICKLE_INTERVAL = 0.5


@dataclass
class Recorded:
    """One request the double received."""

    method: str
    path: str
    query: dict
    headers: dict
    body: bytes

    @property
    def json(self):
        return jsonlib.loads(self.body) if self.body else None


@dataclass
class Route:
    status: int = 200
    json: object = None
    body: bytes = None
    headers: dict = field(default_factory=dict)
    handler: object = None  # callable(Recorded) -> (status, json-ready value or bytes, headers)
    trickle: str = None  # "headers" or "body": from where on the reply goes one byte at a time
    length: bool = True  # whether the reply carries Content-Length


def platform_error(code, message):
    return {"code": code, "message": message}


class _QuietServer(ThreadingHTTPServer):
    """A client that hangs up before the double has answered (a handler under test that gave up
    waiting) is not an error of the double: only other failures are reported."""

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class PlatformDouble:
    def __init__(self, token=None, open_paths=()):
        self.token = token
        self.open_paths = set(open_paths)
        self.routes = {}
        self.forwards = {}
        self.requests = []
        self.trickles_finished = 0
        self._lock = threading.Lock()
        self._closing = threading.Event()
        double = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _read_body(self):
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    chunks = []
                    while True:
                        size = int(self.rfile.readline().split(b";")[0], 16)
                        if size == 0:
                            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                                pass  # trailers
                            return b"".join(chunks)
                        chunks.append(self.rfile.read(size))
                        self.rfile.readline()
                length = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(length) if length else b""

            def _relay(self, upstream, body):
                target = urlsplit(upstream)
                connection = http.client.HTTPConnection(target.hostname, target.port, timeout=60)
                try:
                    headers = {k: v for k, v in self.headers.items()
                               if k.lower() not in _HOP_HEADERS | {"host", "content-length"}}
                    connection.request(self.command, self.path, body=body, headers=headers)
                    answer = connection.getresponse()
                    data = answer.read()
                finally:
                    connection.close()
                self.send_response(answer.status, answer.reason)
                for key, value in answer.getheaders():
                    # send_response wrote the relay's own Date and Server.
                    if key.lower() not in _HOP_HEADERS | {"content-length", "date", "server"}:
                        self.send_header(key, value)
                length = answer.getheader("Content-Length") if self.command == "HEAD" else None
                self.send_header("Content-Length", length or str(len(data)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)

            def _serve(self):
                split = urlsplit(self.path)
                body = self._read_body()
                recorded = Recorded(self.command, split.path, parse_qs(split.query),
                                    dict(self.headers.items()), body)
                with double._lock:
                    double.requests.append(recorded)
                upstream = double._forward_target(recorded)
                if upstream is not None:
                    return self._relay(upstream, body)
                status, payload, headers = double._answer(recorded)
                data = payload if isinstance(payload, bytes) else jsonlib.dumps(payload).encode()
                route = double._route_of(recorded)
                if route is not None and (route.trickle or not route.length):
                    return self._deliver(route, status, payload, headers, data)
                self.send_response(status)
                if not isinstance(payload, bytes):
                    self.send_header("Content-Type", "application/json")
                for key, value in headers.items():
                    self.send_header(key, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)

            def _deliver(self, route, status, payload, headers, data):
                """Writes a reply by hand: slowly, or ended by closing the connection."""
                lines = [f"HTTP/1.1 {status} {HTTPStatus(status).phrase}"]
                if not isinstance(payload, bytes):
                    lines.append("Content-Type: application/json")
                lines += [f"{key}: {value}" for key, value in headers.items()]
                if route.length:
                    lines.append(f"Content-Length: {len(data)}")
                else:
                    lines.append("Connection: close")
                    self.close_connection = True
                head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
                if self.command == "HEAD":
                    data = b""
                at_once, slowly = {"headers": (b"", head + data),
                                   "body": (head, data)}.get(route.trickle, (head + data, b""))
                try:
                    self.wfile.write(at_once)
                    for i in range(len(slowly)):
                        if double._closing.wait(TRICKLE_INTERVAL):
                            return
                        self.wfile.write(slowly[i:i + 1])
                except OSError:  # the client went away
                    self.close_connection = True
                    return
                if route.trickle:
                    with double._lock:
                        double.trickles_finished += 1

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _serve
            # WebDAV's own methods, for forwarded paths.
            do_PROPFIND = do_PROPPATCH = do_MKCOL = do_COPY = do_MOVE = do_LOCK = do_UNLOCK = _serve

        self.server = _QuietServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        # A short poll interval, so that close() does not wait half a second for the loop.
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server.server_address[1]

    @property
    def address(self):
        """host:port, without a scheme."""
        return f"127.0.0.1:{self.port}"

    @property
    def url(self):
        return f"http://{self.address}"

    def route(self, method, path, status=200, json=None, body=None, headers=None, handler=None,
              trickle=None, length=True):
        self.routes[(method.upper(), path)] = Route(status, json, body, headers or {}, handler,
                                                    trickle, length)

    def forward(self, prefix, upstream):
        """Relays the requests under `prefix` that pass the token check to `upstream`."""
        self.forwards[prefix] = upstream

    def requests_to(self, method, path):
        return [r for r in self.requests if r.method == method.upper() and r.path == path]

    def _authorized(self, request):
        return (self.token is None or request.path in self.open_paths
                or request.headers.get("Authorization") == f"Bearer {self.token}")

    def _forward_target(self, request):
        for prefix, upstream in self.forwards.items():
            if request.path.startswith(prefix) and self._authorized(request):
                return upstream
        return None

    def _route_of(self, request):
        """The route that answers `request` (None where the token check or a missing route
        does)."""
        if not self._authorized(request):
            return None
        return self.routes.get((request.method, request.path))

    def _answer(self, request):
        if not self._authorized(request):
            return 401, platform_error("AuthenticationError.INVALID_TOKEN",
                                       "The token is missing or not valid."), {}
        route = self.routes.get((request.method, request.path))
        if route is None:
            return 404, platform_error("NotFoundError.ROUTE_NOT_FOUND",
                                       f"No route for {request.method} {request.path}."), {}
        if route.handler is not None:
            return route.handler(request)
        payload = route.body if route.body is not None else route.json
        return route.status, payload if payload is not None else {}, route.headers

    def close(self):
        self._closing.set()  # ends every reply that is still trickling
        self.server.shutdown()
        self.server.server_close()
