"""Every route refuses a request that has not passed the server's login check."""

import re

import pytest
from tornado.httpclient import HTTPClientError
from tornado.web import RequestHandler

from zeb_quillo.server import get_routes


def concrete_path(pattern):
    """A path matching a route pattern, its named groups filled with sample values."""
    return re.sub(r"\(\?P<(\w+)>[^)]*\)", lambda m: f"sample-{m.group(1)}", pattern).lstrip("/")


@pytest.mark.parametrize("pattern, handler", get_routes(), ids=lambda v: getattr(v, "__name__", v))
async def test_route_refuses_unauthenticated_requests(jp_fetch, pattern, handler):
    methods = [m for m in ("GET", "POST", "PUT", "DELETE", "PATCH")
               if getattr(handler, m.lower()) is not getattr(RequestHandler, m.lower())]
    assert methods, f"{handler.__name__} has no HTTP method"
    for method in methods:
        body = b"{}" if method in ("POST", "PUT", "PATCH") else None
        with pytest.raises(HTTPClientError) as refused:
            await jp_fetch(concrete_path(pattern), method=method, body=body,
                           headers={"Authorization": ""}, follow_redirects=False)
        assert refused.value.code in (302, 403), (method, refused.value.code)
