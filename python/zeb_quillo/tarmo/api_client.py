"""The platform HTTP client: every request to the Tarmo REST API goes through `api_client`.

It sends the login's token (or the SDK token) in the Authorization header, never in the
address; bounds each request as a whole by `settings.TARMO_REQUEST_TIMEOUT` (connecting, sending
and the whole reply, so a platform that answers one byte at a time cannot hold the caller longer)
and its reply by MAX_REPLY_BYTES; and turns an error status into a `requests.exceptions.HTTPError`
whose text carries the status and the platform's JSON body on one line:

    404 Client Error: Not Found for url: https://host/v1/workspaces/7,
    response=<Response [404]>, response.text={"code": "...", "message": "..."}

(one line in fact). A platform that cannot be reached raises `requests.exceptions.ConnectionError`
(a connect time-out is one); a reply that is not complete when the time-out has passed raises
`requests.exceptions.ReadTimeout`; a reply larger than MAX_REPLY_BYTES raises
`requests.exceptions.RequestException`. No error text carries a token, a password or a request
body, and nothing is logged.
"""

import json
import math
import socket
import threading
from urllib.parse import urlsplit, urlunsplit

import requests
import urllib3

from zeb_quillo.tarmo.settings import is_unset, settings

__all__ = ["ApiClient", "MAX_REPLY_BYTES", "api_client", "server_address"]

# The largest reply body read from the platform (after any content encoding is undone).
MAX_REPLY_BYTES = 16 * 1024 * 1024

_CHUNK_BYTES = 64 * 1024


def _token():
    return settings.TOKEN if not is_unset(settings.TOKEN) else settings.TARMO_SDK_TOKEN


def _timeout():
    value = settings.TARMO_REQUEST_TIMEOUT
    # A wait without a bound would hold the server's event loop for good.
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not (
        0 < value and math.isfinite(value)
    ):
        raise ValueError("settings.TARMO_REQUEST_TIMEOUT must be a positive number of seconds.")
    return value


def server_address():
    """The platform API server's address with its scheme, such as "https://tarmo.example.com".

    Raises ValueError where no platform has been named (no login yet).
    """
    server = settings.TARMO_API_SERVER_URL
    if is_unset(server):
        raise ValueError("No Tarmo URL is set: log in to Tarmo first.")
    return f"{settings.TARMO_API_PROTOCOL}://{server}"


def _shown_url(url):
    """The address of a request as error texts show it: no user part and no query."""
    try:
        parts = urlsplit(url)
        host = parts.hostname or ""
        if ":" in host:
            host = f"[{host}]"
        if parts.port is not None:
            host = f"{host}:{parts.port}"
        return urlunsplit((parts.scheme, host, parts.path, "", ""))
    except ValueError:
        return "(address not shown)"


def _error_body(response):
    """The platform's JSON error object on one line, or None where the body is not one."""
    try:
        body = json.loads(response.content)
    except ValueError:
        return None
    if not isinstance(body, dict):
        return None
    return json.dumps(body)


def _raise_for_status(response):
    status = response.status_code
    if status < 400:
        return
    kind = "Client" if status < 500 else "Server"
    reason = response.reason
    if isinstance(reason, bytes):
        reason = reason.decode("iso-8859-1", "replace")
    text = (f"{status} {kind} Error: {reason} for url: {_shown_url(response.url)}, "
            f"response=<Response [{status}]>")
    body = _error_body(response)
    if body is not None:
        text += f", response.text={body}"
    raise requests.exceptions.HTTPError(text, response=response)


# The deadline of the request that the current thread is sending, for the connections it opens.
_sending = threading.local()


class _Deadline:
    """The end of one request's time.

    urllib3's time-outs bound each wait on the socket, not the request: a peer that sends one byte
    now and then resets them at every byte. So every socket the request opens is watched, and
    when the deadline passes a timer thread shuts it down, which ends whatever wait the request is
    in. The watch keeps duplicates of the sockets, shut down and closed under its lock, so it
    never touches a descriptor that the request has closed meanwhile.
    """

    def __init__(self, seconds):
        self.seconds = seconds
        self.pool = None  # the connection pool of the request's latest connection
        self.watched = False
        self.passed = False
        self._sockets = []
        self._finished = False
        self._lock = threading.Lock()
        self._timer = threading.Timer(seconds, self._pass)
        self._timer.daemon = True
        self._timer.start()

    def watch(self, sock):
        with self._lock:
            if self._finished:
                return
            copy = sock.dup()
            self._sockets.append(copy)
            self.watched = True
            if self.passed:
                _shut(copy)

    def _pass(self):
        with self._lock:
            if self._finished:
                return
            self.passed = True
            for sock in self._sockets:
                _shut(sock)

    def finish(self):
        """Ends the watch; whether the deadline passed while a connection was open."""
        self._timer.cancel()
        with self._lock:
            self._finished = True
            sockets, self._sockets = self._sockets, []
        for sock in sockets:
            sock.close()
        return self.passed and self.watched

    def timed_out(self, url):
        """The error of a request that its deadline ended: a read time-out, as urllib3 words it."""
        error = urllib3.exceptions.ReadTimeoutError(
            self.pool, url, f"Read timed out. (read timeout={self.seconds})")
        return requests.exceptions.ReadTimeout(error)


def _shut(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass  # already gone


class _WatchedConnection:
    """A connection whose socket the deadline of the request being sent watches from the start
    (a TLS handshake included)."""

    def _new_conn(self):
        sock = super()._new_conn()
        deadline = getattr(_sending, "deadline", None)
        if deadline is not None:
            deadline.watch(sock)
        return sock


class _WatchedHTTPConnection(_WatchedConnection, urllib3.connection.HTTPConnection):
    pass


class _WatchedHTTPSConnection(_WatchedConnection, urllib3.connection.HTTPSConnection):
    pass


_WATCHED = {urllib3.connection.HTTPConnection: _WatchedHTTPConnection,
            urllib3.connection.HTTPSConnection: _WatchedHTTPSConnection}


class _WatchedAdapter(requests.adapters.HTTPAdapter):
    """Makes the connections of its pools (direct or through a proxy) watched ones."""

    def get_connection_with_tls_context(self, *args, **kwargs):
        pool = super().get_connection_with_tls_context(*args, **kwargs)
        pool.ConnectionCls = _WATCHED.get(pool.ConnectionCls, pool.ConnectionCls)
        deadline = getattr(_sending, "deadline", None)
        if deadline is not None:
            deadline.pool = pool
        return pool


def _too_large(response, limit):
    return requests.exceptions.RequestException(
        f"The reply of {_shown_url(response.url)} is larger than {limit} bytes.",
        response=response)


def _read_whole(response, limit):
    """Reads the reply's whole body, at most `limit` bytes of it, into `response.content`."""
    declared = response.headers.get("Content-Length", "")
    if declared.isdigit() and int(declared) > limit:
        raise _too_large(response, limit)
    chunks, size = [], 0
    for chunk in response.iter_content(_CHUNK_BYTES):
        size += len(chunk)
        if size > limit:
            raise _too_large(response, limit)
        chunks.append(chunk)
    response._content = b"".join(chunks)


def _send(method, url, seconds, limit, **options):
    """One request through `requests`, finished (connected, sent and its whole reply read) within
    `seconds`, its reply at most `limit` bytes; the `requests` reply with its body read."""
    deadline = _Deadline(seconds)
    _sending.deadline = deadline
    failure = None
    try:
        with requests.Session() as session:
            for prefix in ("http://", "https://"):
                session.mount(prefix, _WatchedAdapter())
            response = session.request(method, url, timeout=seconds, stream=True, **options)
            with response:
                _read_whole(response, limit)
    except Exception as error:
        failure = error
    finally:
        _sending.deadline = None
        ended = deadline.finish()
    if ended:
        # Whatever the shut-down socket made of the exchange (an early end of the reply, a reset,
        # or nothing at all), the request ran out of time.
        raise deadline.timed_out(url)
    if failure is not None:
        raise failure
    return response


class ApiClient:
    """Authenticated requests to the platform; each returns the `requests` reply."""

    def request(self, method, url, params=None, json=None, authenticated=True):
        """Sends one request; `authenticated=False` sends no token (the login itself)."""
        headers = {"Accept": "application/json"}
        token = _token() if authenticated else None
        if not is_unset(token):
            headers["Authorization"] = f"Bearer {token}"
        try:
            response = _send(method, url, _timeout(), MAX_REPLY_BYTES, params=params, json=json,
                             headers=headers)
        except requests.exceptions.InvalidHeader:
            # requests quotes the refused header value, which here is the token.
            invalid = True
        else:
            invalid = False
        if invalid:
            raise requests.exceptions.InvalidHeader("The Tarmo token is not a valid header value.")
        _raise_for_status(response)
        return response

    def get(self, url, params=None):
        return self.request("GET", url, params=params)

    def post(self, url, json=None):
        return self.request("POST", url, json=json)


api_client = ApiClient()
