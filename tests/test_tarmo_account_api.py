"""Login, logout and user info through a real server against the platform double."""

import json
import logging

import pytest

from conftest import sign_in, tarmo_call
from platform_double import platform_error

TOKEN = "tok-3f9a"
PASSWORD = "pa55-w0rd-secret"
LOGIN_PATH = "/v1/auth/login"
LOGOUT_PATH = "/v1/auth/logout"
WORKSPACES_PATH = "/v1/users/me/workspaces"
PROFILE_PATH = "/v1/users/me"
REFUSED = ("The account you entered does not have proper authorization to access target Tarmo "
           "system")


@pytest.fixture
def platform(platform_double, tarmo_settings):
    """The double demanding TOKEN on every route but login, with an "admin" account."""
    platform_double.token = TOKEN
    platform_double.open_paths = {LOGIN_PATH}
    platform_double.route("POST", LOGIN_PATH, json={"token": TOKEN, "expires_in": 3600})
    platform_double.route("GET", WORKSPACES_PATH,
                          json={"workspaces": [{"id": 3, "workspace_role": "admin"}]})
    platform_double.route("POST", LOGOUT_PATH, json={})
    return platform_double


@pytest.fixture
def server_log(jp_serverapp):
    """Every record that the server's log takes during the test, at debug level too."""
    records = []
    handler = logging.Handler(logging.DEBUG)
    handler.emit = records.append
    log = jp_serverapp.log
    level = log.level
    log.addHandler(handler)
    log.setLevel(logging.DEBUG)
    yield records
    log.removeHandler(handler)
    log.setLevel(level)


def login_body(platform, **changes):
    return {"tarmo_url": platform.url, "email": "ada@example.com", "password": PASSWORD,
            **changes}


async def call(jp_fetch, name, body=None, method=None):
    """(status, parsed reply) of one request; the house reply's headers are checked."""
    return await tarmo_call(jp_fetch, "user", name, body=body, method=method)


def sign_in_by_hand(settings, platform, token=TOKEN, sdk_token=None):
    sign_in(settings, platform, token, TARMO_SDK_TOKEN=sdk_token, TARMO_WORKSPACE_ID="3",
            TARMO_PROJECT_ID="5")


# ---- login ------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "workspaces, admitted",
    [
        ([{"workspace_role": "admin"}], True),
        ([{"workspace_role": "member"}, {"workspace_role": "viewer"}], True),
        ([{"workspace_role": "viewer"}, {"workspace_role": "admin"}], False),
        ([{"id": 1}], False),
        ([{"workspace_role": None}], False),
        ([{"workspace_role": "Admin"}], False),
        ([], False),
    ],
    ids=["admin", "member-first", "viewer-first", "no-role", "null-role", "letter-case",
         "no-workspace"],
)
async def test_login_admits_only_admin_or_member_of_the_first_workspace(
        jp_fetch, platform, tarmo_settings, server_log, workspaces, admitted):
    platform.route("GET", WORKSPACES_PATH, json={"workspaces": workspaces})
    code, reply = await call(jp_fetch, "login", login_body(platform, extra="ignored"))

    login = platform.requests_to("POST", LOGIN_PATH)[0]
    assert login.json == {"email": "ada@example.com", "password": PASSWORD}
    assert "Authorization" not in login.headers
    assert platform.requests_to("GET", WORKSPACES_PATH)[0].headers["Authorization"] == (
        f"Bearer {TOKEN}")
    if admitted:
        assert (code, reply) == (200, {"token": TOKEN, "expires_in": 3600})
        assert tarmo_settings.TOKEN == TOKEN
        assert not platform.requests_to("POST", LOGOUT_PATH)
    else:
        assert (code, reply) == (403, {"message": REFUSED})
        assert tarmo_settings.TOKEN is None
        assert len(platform.requests_to("POST", LOGOUT_PATH)) == 1
    no_workspace = [r for r in server_log if r.getMessage() == "There is no workspace."]
    assert [r.levelno for r in no_workspace] == ([logging.DEBUG] if not workspaces else [])
    assert not any(PASSWORD in r.getMessage() or TOKEN in r.getMessage() for r in server_log)


async def test_refused_account_is_signed_out_when_the_platform_fails_the_logout(
        jp_fetch, platform, tarmo_settings):
    platform.route("GET", WORKSPACES_PATH, json={"workspaces": [{"workspace_role": "viewer"}]})
    platform.route("POST", LOGOUT_PATH, status=500, json=platform_error("Internal", "down"))
    code, reply = await call(jp_fetch, "login", login_body(platform))
    assert code == 500 and "traceback" in reply  # the logout is not guarded: the host's 500
    assert PASSWORD not in json.dumps(reply)
    assert tarmo_settings.TOKEN is None
    sign_in_by_hand(tarmo_settings, platform, token=None)
    assert await call(jp_fetch, "info") == (200, {})


@pytest.mark.parametrize(
    "status, body, message",
    [
        (422, platform_error("ValidationError", "bad"), "Email or password is invalid."),
        (400, platform_error("NotFoundError.USER_NOT_FOUND", "who"),
         "Email or password is invalid."),
        (400, platform_error("AuthenticationError.INVALID_USERNAME_OR_PASSWORD", "no"),
         "Email or password is invalid."),
        (400, platform_error("ResourceError.API_TOKEN_LIMIT_EXCEEDED", "many"),
         "Allowed API token limit exceeded."),
        (400, platform_error("ValidationError.OTHER", "Email is malformed."),
         "Email is malformed."),
        (400, {}, None),
        (401, platform_error("AuthenticationError.LOCKED", "Locked."),
         '{"code": "AuthenticationError.LOCKED", "message": "Locked."}'),
        (404, platform_error("NotFoundError.ROUTE", "Nowhere."),
         '{"code": "NotFoundError.ROUTE", "message": "Nowhere."}'),
    ],
    ids=["422", "400-user-not-found", "400-wrong-password", "400-token-limit", "400-other-code",
         "400-empty-body", "401", "404"],
)
async def test_login_refused_by_the_platform(jp_fetch, platform, tarmo_settings, status, body,
                                             message):
    platform.route("POST", LOGIN_PATH, status=status, json=body)
    assert await call(jp_fetch, "login", login_body(platform)) == (status, {"message": message})
    assert tarmo_settings.TOKEN is None
    assert not platform.requests_to("GET", WORKSPACES_PATH)


async def test_login_error_without_a_platform_body_gives_the_whole_text(jp_fetch, platform):
    platform.route("POST", LOGIN_PATH, status=503, body=b"<html>maintenance</html>")
    code, reply = await call(jp_fetch, "login", login_body(platform))
    assert code == 500
    assert reply["message"].startswith("503 Server Error: Service Unavailable for url: "
                                       f"{platform.url}{LOGIN_PATH}, response=<Response [503]>")
    assert PASSWORD not in reply["message"]


@pytest.mark.parametrize("name", ["login", "logout", "info"])
async def test_status_outside_the_standard_list_ends_in_the_hosts_500(
        jp_fetch, platform, tarmo_settings, name):
    for method, path in [("POST", LOGIN_PATH), ("POST", LOGOUT_PATH), ("GET", PROFILE_PATH)]:
        platform.route(method, path, status=499, json=platform_error("Odd", "odd"))
    sign_in_by_hand(tarmo_settings, platform)
    code, reply = await call(jp_fetch, name, login_body(platform) if name == "login" else
                             ({} if name == "logout" else None))
    assert code == 500 and "traceback" in reply


async def test_login_to_an_unreachable_platform(jp_fetch, platform, tarmo_settings, dead_address):
    body = login_body(platform, tarmo_url=f"http://{dead_address}")
    assert await call(jp_fetch, "login", body) == (502, {"message": "Tarmo URL is invalid."})
    assert tarmo_settings.TOKEN is None


@pytest.mark.parametrize(
    "body, code, message",
    [
        ({}, 400, "tarmo_url is required in the body of the request."),
        ({"tarmo_url": "x", "password": "p"}, 400, "email is required in the body of the request."),
        ({"tarmo_url": "x", "email": "e"}, 400, "password is required in the body of the request."),
        ({"tarmo_url": "http://x", "email": None, "password": "p"}, 500, "email is required."),
        ({"tarmo_url": "ftp://x", "email": "e", "password": "p"}, 500,
         "Tarmo URL must begin with http:// or https://."),
    ],
    ids=["nothing", "no-email", "no-password", "null-email", "bad-scheme"],
)
async def test_login_body_checks(jp_fetch, platform, body, code, message):
    assert await call(jp_fetch, "login", body) == (code, {"message": message})
    assert not platform.requests


LOGIN_KEYS = ("tarmo_url", "email", "password")
WRONG_TYPES = [5, 1.5, True, [PASSWORD], {"password": PASSWORD}]


def bodies_missing_keys():
    """A body for each non-empty set of missing keys, the keys present holding a wrong type, with
    the first missing key in the order of LOGIN_KEYS."""
    for mask in range(1, 2 ** len(LOGIN_KEYS)):
        missing = [key for n, key in enumerate(LOGIN_KEYS) if mask >> n & 1]
        wrong = WRONG_TYPES[mask % len(WRONG_TYPES)]
        body = {key: wrong for key in LOGIN_KEYS if key not in missing}
        yield pytest.param(body, missing[0], id="no-" + "-".join(missing))


@pytest.mark.parametrize("body, first_missing", bodies_missing_keys())
async def test_login_names_the_first_missing_key_before_any_type(jp_fetch, platform, body,
                                                                 first_missing):
    assert await call(jp_fetch, "login", body) == (
        400, {"message": f"{first_missing} is required in the body of the request."})
    assert not platform.requests


@pytest.mark.parametrize(
    "changes, refused",
    [({"tarmo_url": 5}, "tarmo_url"), ({"email": [PASSWORD]}, "email"),
     ({"password": {"password": PASSWORD}}, "password"), ({"email": True, "password": 1.5}, "email")],
    ids=["number-url", "list-email", "object-password", "two-wrong"],
)
async def test_login_refuses_a_value_that_is_not_text(jp_fetch, platform, server_log, changes,
                                                     refused):
    body = login_body(platform, **changes)
    assert await call(jp_fetch, "login", body) == (
        400, {"message": f"{refused} must be a string or null."})
    assert not platform.requests
    assert not any(PASSWORD in record.getMessage() for record in server_log)


@pytest.mark.parametrize(
    "body, code",
    [("", 500), ("[]", 500), ("null", 500),
     ('{"tarmo_url": "x", "password": "' + PASSWORD + '"', 400), (b"\xff{}", 400)],
    ids=["empty", "array", "null", "broken-json", "not-utf8"],
)
async def test_login_bodies_the_host_answers(jp_fetch, platform, server_log, body, code):
    status, reply = await call(jp_fetch, "login", body, method="POST")
    assert status == code and "message" in reply
    assert not platform.requests
    assert PASSWORD not in json.dumps(reply)
    logged = [r.getMessage() + str(r.exc_info) for r in server_log]
    assert not any(PASSWORD in text for text in logged)


# ---- user info --------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "attribute, value",
    [("TARMO_API_SERVER_URL", None), ("TARMO_API_SERVER_URL", ""), ("TARMO_WORKSPACE_ID", None),
     ("TARMO_WORKSPACE_ID", ""), ("TARMO_PROJECT_ID", None), ("TARMO_PROJECT_ID", ""),
     (("TOKEN", "TARMO_SDK_TOKEN"), None), (("TOKEN", "TARMO_SDK_TOKEN"), "")],
)
async def test_user_info_is_empty_without_a_complete_login(jp_fetch, platform, tarmo_settings,
                                                          attribute, value):
    sign_in_by_hand(tarmo_settings, platform, sdk_token="sdk")
    for name in attribute if isinstance(attribute, tuple) else (attribute,):
        setattr(tarmo_settings, name, value)
    assert await call(jp_fetch, "info") == (200, {})
    assert not platform.requests


@pytest.mark.parametrize(
    "token, sdk_token, sent",
    [(TOKEN, None, TOKEN), (None, "sdk-7", "sdk-7"), ("", "sdk-7", "sdk-7"),
     (TOKEN, "sdk-7", TOKEN)],
    ids=["token", "sdk-only", "empty-token", "both"],
)
async def test_user_info_adds_the_login_to_the_profile(jp_fetch, platform, tarmo_settings, token,
                                                       sdk_token, sent):
    platform.token = sent
    platform.route("GET", PROFILE_PATH,
                   json={"id": 9, "tarmo_url": "stale", "name": "Zo\u00eb", "tarmo_token": "x"})
    sign_in_by_hand(tarmo_settings, platform, token=token, sdk_token=sdk_token)
    code, reply = await call(jp_fetch, "info")
    assert code == 200
    assert list(reply.items()) == [
        ("id", 9), ("tarmo_url", f"http://{platform.address}"), ("name", "Zo\u00eb"),
        ("tarmo_token", sent), ("tarmo_workspace_id", "3"), ("tarmo_project_id", "5")]
    assert platform.requests_to("GET", PROFILE_PATH)[0].headers["Authorization"] == f"Bearer {sent}"


@pytest.mark.parametrize(
    "route, expected",
    [
        ((401, platform_error("AuthenticationError.EXPIRED", "Expired.")),
         (401, '{"code": "AuthenticationError.EXPIRED", "message": "Expired."}')),
        ((400, platform_error("X", "y")), (400, "Tarmo token is invalid.")),
        ((422, platform_error("X", "y")), (422, "Tarmo token is invalid.")),
        ((200, [1, 2]), (500, "UserInfo is made from a JSON object, not list")),
        (None, (502, "Tarmo URL is invalid.")),
    ],
    ids=["401", "400", "422", "not-an-object", "unreachable"],
)
async def test_user_info_failures(jp_fetch, platform, tarmo_settings, dead_address, route,
                                  expected):
    sign_in_by_hand(tarmo_settings, platform)
    if route is None:
        tarmo_settings.TARMO_API_SERVER_URL = dead_address
    else:
        platform.route("GET", PROFILE_PATH, status=route[0], json=route[1])
    code, reply = await call(jp_fetch, "info")
    assert (code, reply) == (expected[0], {"message": expected[1]})


@pytest.mark.parametrize("trickle", ["headers", "body"])
async def test_a_platform_that_answers_byte_by_byte_holds_the_server_no_longer_than_the_time_out(
    jp_fetch, platform, tarmo_settings, trickle
):
    sign_in_by_hand(tarmo_settings, platform)
    tarmo_settings.TARMO_REQUEST_TIMEOUT = 1
    platform.route("GET", PROFILE_PATH, json={"name": "x" * 100}, trickle=trickle)
    code, reply = await call(jp_fetch, "info")
    # The reply of a time-out, well before the double has sent its whole (minute long) reply.
    assert (code, reply) == (500, {"message": f"HTTPConnectionPool(host='127.0.0.1', port="
                                              f"{platform.port}): Read timed out. (read "
                                              "timeout=1)"})
    assert platform.trickles_finished == 0


async def test_user_info_before_and_after_login_and_logout(jp_fetch, platform, tarmo_settings):
    platform.route("GET", PROFILE_PATH, json={"email": "ada@example.com"})
    platform.route("GET", "/v1/workspaces/3", json={"id": 3})
    platform.route("GET", "/v1/workspaces/3/projects/5", json={"id": 5})
    assert await call(jp_fetch, "info") == (200, {})

    assert (await call(jp_fetch, "login", login_body(platform)))[0] == 200
    assert await call(jp_fetch, "info") == (200, {})  # no workspace or project chosen yet

    from zeb_quillo.tarmo import set_joined_project, set_joined_workspace
    set_joined_workspace(workspace_id=3)
    set_joined_project(project_id=5)
    assert await call(jp_fetch, "info") == (200, {
        "email": "ada@example.com", "tarmo_url": platform.url, "tarmo_token": TOKEN,
        "tarmo_workspace_id": "3", "tarmo_project_id": "5"})

    assert await call(jp_fetch, "logout", {}) == (200, {})
    assert await call(jp_fetch, "info") == (200, {})
    assert len(platform.requests_to("GET", PROFILE_PATH)) == 1


# ---- logout -----------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "route, expected",
    [
        ((200, {}), (200, {})),
        ((400, platform_error("X", "y")), (400, {"message": "Tarmo token is invalid."})),
        ((422, platform_error("X", "y")), (422, {"message": "Tarmo token is invalid."})),
        ((403, platform_error("Forbidden", "No.")),
         (403, {"message": '{"code": "Forbidden", "message": "No."}'})),
        ("unreachable", (502, {"message": "Tarmo URL is invalid."})),
        ("no-address", (500, {"message": "No Tarmo URL is set: log in to Tarmo first."})),
    ],
    ids=["ok", "400", "422", "403", "unreachable", "no-address"],
)
async def test_logout_ends_the_login_whatever_the_platform_answers(
        jp_fetch, platform, tarmo_settings, dead_address, route, expected):
    sign_in_by_hand(tarmo_settings, platform)
    if route == "unreachable":
        tarmo_settings.TARMO_API_SERVER_URL = dead_address
    elif route == "no-address":
        tarmo_settings.TARMO_API_SERVER_URL = None
    else:
        platform.route("POST", LOGOUT_PATH, status=route[0], json=route[1])
    assert await call(jp_fetch, "logout", b"", method="POST") == expected
    assert (tarmo_settings.TOKEN, tarmo_settings.TARMO_WORKSPACE_ID,
            tarmo_settings.TARMO_PROJECT_ID) == (None, None, None)
    if isinstance(route, tuple):
        assert platform.requests_to("POST", LOGOUT_PATH)[0].headers["Authorization"] == (
            f"Bearer {TOKEN}")
