"""The workspace and model-registry lists and choices through a real server against the double."""

import json
from dataclasses import dataclass

import pytest

from conftest import sign_in, tarmo_call
from platform_double import platform_error

TOKEN = "tok-choice"


@dataclass
class Kind:
    route: str  # under /zeb-quillo/tarmo/
    member: str  # body member of the choice
    list_path: str
    list_key: str
    item_path: str  # with {id}
    setting: str

    def __str__(self):
        return self.route


WORKSPACES = Kind("workspaces", "workspace_id", "/v1/users/me/workspaces", "workspaces",
                  "/v1/workspaces/{id}", "TARMO_WORKSPACE_ID")
REGISTRIES = Kind("model-registries", "model_registry_id", "/v1/workspaces/3/model-registries",
                  "model_registries", "/v1/workspaces/3/model-registries/{id}",
                  "TARMO_MODEL_REGISTRY_ID")
KINDS = pytest.mark.parametrize("kind", [WORKSPACES, REGISTRIES], ids=str)


@pytest.fixture
def platform(platform_double, tarmo_settings):
    """The double demanding TOKEN, and the settings signed in to it with workspace 3 chosen."""
    platform_double.token = TOKEN
    sign_in(tarmo_settings, platform_double, TOKEN, TARMO_WORKSPACE_ID="3")
    return platform_double


async def call(jp_fetch, kind, body=None):
    """(status, parsed reply); our own replies are checked for the house JSON form."""
    return await tarmo_call(jp_fetch, kind.route, body=body)


@KINDS
@pytest.mark.parametrize(
    "records",
    [[], [{"id": 2, "name": "Z\u00fcrich \u2713", "workspace_role": "admin", "extra": [1, None]},
          {"name": "second", "id": 1}]],
    ids=["none", "two"],
)
async def test_list_passes_the_records_through_in_order(jp_fetch, platform, kind, records):
    platform.route("GET", kind.list_path, json={kind.list_key: records})
    code, reply = await call(jp_fetch, kind)
    assert (code, reply) == (200, records)
    assert [list(r) for r in reply] == [list(r) for r in records]
    assert platform.requests_to("GET", kind.list_path)[0].headers["Authorization"] == (
        f"Bearer {TOKEN}")


@KINDS
@pytest.mark.parametrize(
    "value, chosen",
    [(7, 7), (7.9, 7), (-7.9, -7), (True, 1), (False, 0), (12345678901234567890, None)],
    ids=["int", "fraction", "negative-fraction", "true", "false", "big"],
)
async def test_choice_converts_the_id(jp_fetch, platform, tarmo_settings, kind, value, chosen):
    chosen = value if chosen is None else chosen
    platform.route("GET", kind.item_path.format(id=chosen), json={"id": chosen})
    body = {"before": 1, kind.member: value, "after": "x"}
    assert await call(jp_fetch, kind, body) == (200, {"success": True})
    assert [r.path for r in platform.requests] == [kind.item_path.format(id=chosen)]
    assert getattr(tarmo_settings, kind.setting) == str(chosen)


@KINDS
async def test_null_choice_clears_it_without_asking_the_platform(jp_fetch, platform,
                                                                tarmo_settings, kind):
    setattr(tarmo_settings, kind.setting, "3")
    assert await call(jp_fetch, kind, {kind.member: None}) == (200, {"success": True})
    assert getattr(tarmo_settings, kind.setting) is None
    assert not platform.requests


@KINDS
async def test_choice_without_the_member(jp_fetch, platform, kind):
    code, reply = await call(jp_fetch, kind, {"other_id": 7})
    message = f"{kind.member} is required in the body of the request."
    assert (code, reply) == (400, {"message": message})
    assert not platform.requests


@KINDS
@pytest.mark.parametrize(
    "body, code",
    [
        ("member:7", 500), ("member:[7]", 500), ("member:{}", 500), ("member:NaN", 500),
        ("member:Infinity", 500), ("[7]", 500), ("null", 500), ("", 500), ('{"a": ', 400),
    ],
    ids=["digits-text", "array", "object", "nan", "infinity", "array-body", "null-body",
         "no-body", "broken-json"],
)
async def test_bad_choice_bodies_never_reach_the_platform(jp_fetch, platform, tarmo_settings,
                                                         kind, body, code):
    if body.startswith("member:"):
        value = body.removeprefix("member:")
        body = f'{{"{kind.member}": {json.dumps(value) if value == "7" else value}}}'
    status, reply = await call(jp_fetch, kind, body)
    assert status == code and ("traceback" in reply or code == 400)
    assert not platform.requests
    assert tarmo_settings.TARMO_MODEL_REGISTRY_ID is None


def platform_fails(platform, tarmo_settings, dead_address, kind, failure):
    """Makes the list and choice calls of `kind` fail as `failure` names."""
    if failure == "unreachable":
        tarmo_settings.TARMO_API_SERVER_URL = dead_address
        return
    if failure == "no-workspace":
        tarmo_settings.TARMO_WORKSPACE_ID = None
        return
    status, body = {
        "404": (404, platform_error("NotFoundError.WORKSPACE", "No such thing.")),
        "html-503": (503, b"<html>busy</html>"),
        "odd-499": (499, platform_error("Odd", "odd")),
    }[failure]
    for path in (kind.list_path, kind.item_path.format(id=7)):
        platform.route("GET", path, status=status, **({"body": body} if isinstance(body, bytes)
                                                      else {"json": body}))


@pytest.mark.parametrize("method", ["GET", "POST"])
@pytest.mark.parametrize(
    "kind, failure",
    [(kind, failure) for kind in (WORKSPACES, REGISTRIES)
     for failure in ("unreachable", "404", "html-503", "odd-499", "no-workspace")
     # workspaces are listed and chosen without a chosen workspace
     if not (kind is WORKSPACES and failure == "no-workspace")],
    ids=str,
)
async def test_platform_failures(jp_fetch, platform, tarmo_settings, dead_address, kind, method,
                                 failure):
    platform_fails(platform, tarmo_settings, dead_address, kind, failure)
    code, reply = await call(jp_fetch, kind, {kind.member: 7} if method == "POST" else None)
    expected_path = kind.list_path if method == "GET" else kind.item_path.format(id=7)
    if failure == "unreachable":
        assert (code, reply) == (502, {"error": "Tarmo URL is invalid."})
    elif failure == "404":
        assert (code, reply) == (404, {"error": '{"code": "NotFoundError.WORKSPACE", '
                                                '"message": "No such thing."}'})
    elif failure == "html-503":
        assert (code, reply) == (500, {"error": (
            f"503 Server Error: Service Unavailable for url: {platform.url}{expected_path}, "
            "response=<Response [503]>")})
    elif failure == "odd-499":
        assert code == 500 and "traceback" in reply
    else:
        assert (code, reply) == (500, {"error": "No Tarmo workspace is chosen."})
    if method == "POST":
        assert getattr(tarmo_settings, kind.setting) == (
            None if kind is REGISTRIES or failure == "no-workspace" else "3")


@KINDS
async def test_list_reply_of_the_wrong_shape_is_an_error_reply(jp_fetch, platform, kind):
    platform.route("GET", kind.list_path, json=[{"id": 1}])
    assert await call(jp_fetch, kind) == (
        500, {"error": "The Tarmo reply is not a JSON object but list"})
