"""The platform HTTP client: every request to the Tarmo REST API goes through `api_client`.

It sends the login's token (or the SDK token) in the Authorization header, never in the
address; bounds each request by `settings.TARMO_REQUEST_TIMEOUT`; and turns an error status into
a `requests.exceptions.HTTPError` whose text carries the status and the platform's JSON body on
one line:

    404 Client Error: Not Found for url: https://host/v1/workspaces/7,
    response=<Response [404]>, response.text={"code": "...", "message": "..."}

(one line in fact). A platform that cannot be reached raises `requests.exceptions.ConnectionError`
(a connect time-out is one); a reply that stalls raises `requests.exceptions.ReadTimeout`. No
error text carries a token, a password or a request body, and nothing is logged.
"""

import json
import math
from urllib.parse import urlsplit, urlunsplit

import requests

from zeb_quillo.tarmo.settings import is_unset, settings

__all__ = ["ApiClient", "api_client", "server_address"]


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


class ApiClient:
    """Authenticated requests to the platform; each returns the `requests` reply."""

    def request(self, method, url, params=None, json=None, authenticated=True):
        """Sends one request; `authenticated=False` sends no token (the login itself)."""
        headers = {"Accept": "application/json"}
        token = _token() if authenticated else None
        if not is_unset(token):
            headers["Authorization"] = f"Bearer {token}"
        try:
            response = requests.request(method, url, params=params, json=json, headers=headers,
                                        timeout=_timeout())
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
