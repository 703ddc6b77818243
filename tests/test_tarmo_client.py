"""The platform client stand-in against the platform double: its error texts, login state and
records, as the handlers and the dataset functions rely on them."""

import time
from http import HTTPStatus

import pytest
import requests

import zeb_quillo.tarmo.api_client as api_client_module
from conftest import sign_in
from platform_double import platform_error
from zeb_quillo.server.misc.functions import parse_tarmo_exception
from zeb_quillo.tarmo import (get_joined_projects, login, logout, set_joined_project,
                              set_joined_workspace, set_model_registry)
from zeb_quillo.tarmo.api_client import api_client
from zeb_quillo.tarmo.schemas import DatasetInfo, TokenInfo, WorkspaceInfo
from zeb_quillo.tarmo.users.methods import split_tarmo_url

TOKEN = "tok-client-51"
PASSWORD = "hunter2-secret"


@pytest.fixture
def platform(platform_double, tarmo_settings):
    platform_double.token = TOKEN
    platform_double.open_paths = {"/v1/auth/login"}
    sign_in(tarmo_settings, platform_double, TOKEN)
    return platform_double


# ---- api_client -------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "body",
    [platform_error("ValidationError.NAME", "Name is taken."),
     {"code": "X", "message": "line one\nline two, \u00e9t\u00e9 \u2713"}],
    ids=["plain", "newline-and-non-ascii"],
)
def test_error_status_text_is_what_the_parser_reads(platform, body):
    platform.route("POST", "/v1/things", status=422, json=body)
    with pytest.raises(requests.exceptions.HTTPError) as raised:
        api_client.post(f"{platform.url}/v1/things?secret=query", json={"password": PASSWORD})
    text = str(raised.value)
    assert "\n" not in text
    # The reason is the double's, as the interpreter's http.server names the status ("Unprocessable
    # Entity", "Unprocessable Content" from 3.13 on).
    assert text.startswith(f"422 Client Error: {HTTPStatus(422).phrase} for url: {platform.url}"
                           "/v1/things, response=<Response [422]>, response.text=")
    status, reply = parse_tarmo_exception(error_str=text)
    assert status == 422
    assert __import__("json").loads(reply) == body
    for secret in (TOKEN, PASSWORD, "secret=query"):
        assert secret not in text


def test_token_travels_in_the_header_only(platform):
    platform.route("GET", "/v1/users/me", json={"id": 1})
    api_client.get(f"{platform.url}/v1/users/me", params={"a": "b"})
    request = platform.requests[0]
    assert request.headers["Authorization"] == f"Bearer {TOKEN}"
    assert TOKEN not in request.path and request.query == {"a": ["b"]}


@pytest.mark.parametrize("token", ["tok\nen-secret", "tok\ren-secret"])
def test_a_token_that_cannot_be_a_header_is_not_quoted(platform, tarmo_settings, token):
    tarmo_settings.TOKEN = token
    with pytest.raises(requests.exceptions.InvalidHeader) as raised:
        api_client.get(f"{platform.url}/v1/users/me")
    assert "secret" not in str(raised.value) and raised.value.__context__ is None
    assert not platform.requests


def test_a_stalled_reply_is_a_time_out_not_a_connection_failure(platform, tarmo_settings):
    platform.route("GET", "/v1/slow", handler=lambda request: (time.sleep(1), (200, {}, {}))[1])
    tarmo_settings.TARMO_REQUEST_TIMEOUT = 0.2
    with pytest.raises(requests.exceptions.ReadTimeout) as raised:
        api_client.get(f"{platform.url}/v1/slow")
    assert not isinstance(raised.value, requests.exceptions.ConnectionError)


@pytest.mark.parametrize("trickle", ["headers", "body"])
def test_the_time_out_bounds_the_whole_request(platform, tarmo_settings, trickle):
    """A platform that sends one byte every half second never lets one read wait long, yet the
    request ends at its time-out, as the time-out of a stalled reply does."""
    platform.route("GET", "/v1/drip", json={"pad": "x" * 100}, trickle=trickle)
    tarmo_settings.TARMO_REQUEST_TIMEOUT = 1
    with pytest.raises(requests.exceptions.ReadTimeout) as raised:
        api_client.get(f"{platform.url}/v1/drip")
    assert not isinstance(raised.value, requests.exceptions.ConnectionError)
    assert str(raised.value) == (f"HTTPConnectionPool(host='127.0.0.1', port={platform.port}): "
                                 "Read timed out. (read timeout=1)")
    assert platform.trickles_finished == 0  # the whole reply takes the double over a minute


@pytest.mark.parametrize("length", [True, False], ids=["declared", "until-closed"])
def test_a_reply_larger_than_the_bound_is_refused(platform, monkeypatch, length):
    monkeypatch.setattr(api_client_module, "MAX_REPLY_BYTES", 1000)
    platform.route("GET", "/v1/fits", body=b"x" * 1000, length=length)
    assert api_client.get(f"{platform.url}/v1/fits").content == b"x" * 1000
    platform.route("GET", "/v1/big", body=b"x" * 1001, length=length)
    with pytest.raises(requests.exceptions.RequestException) as raised:
        api_client.get(f"{platform.url}/v1/big")
    assert str(raised.value) == f"The reply of {platform.url}/v1/big is larger than 1000 bytes."
    assert parse_tarmo_exception(error_str=str(raised.value)) == (500, str(raised.value))


@pytest.mark.parametrize("timeout", [None, 0, -1, float("inf"), float("nan"), "5", True])
def test_every_request_has_a_bounded_time_out(platform, tarmo_settings, timeout):
    tarmo_settings.TARMO_REQUEST_TIMEOUT = timeout
    with pytest.raises(ValueError, match="TARMO_REQUEST_TIMEOUT"):
        api_client.get(f"{platform.url}/v1/users/me")
    assert not platform.requests


def test_unreachable_platform_is_a_connection_error(platform, tarmo_settings, dead_address):
    tarmo_settings.TARMO_API_SERVER_URL = dead_address
    with pytest.raises(requests.exceptions.ConnectionError) as raised:
        set_joined_workspace(workspace_id=3)
    assert TOKEN not in str(raised.value)


# ---- login and logout -------------------------------------------------------------------------

@pytest.mark.parametrize(
    "url, expected",
    [
        ("http://127.0.0.1:8080", ("http", "127.0.0.1:8080")),
        ("  HTTPS://tarmo.example.com/api/ ", ("https", "tarmo.example.com/api")),
        ("tarmo.example.com", ("https", "tarmo.example.com")),
        ("http://[::1]:9000", ("http", "[::1]:9000")),
        ("ftp://tarmo.example.com", ValueError),
        ("http://", ValueError),
        ("http://host:99999", ValueError),
        ("http://host/?next=1", ValueError),
        ("https://ada:pw@host", ValueError),
        (None, ValueError),
        (42, TypeError),
    ],
)
def test_tarmo_url_forms(url, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            split_tarmo_url(url)
    else:
        assert split_tarmo_url(url) == expected


def test_login_replaces_the_previous_login(platform, tarmo_settings):
    platform.route("POST", "/v1/auth/login", json={"token": "new-token", "user_id": 4})
    for name in ("TARMO_WORKSPACE_ID", "TARMO_PROJECT_ID", "TARMO_MODEL_REGISTRY_ID",
                 "TARMO_API_BASE_PROJECT_URL", "TARMO_WEBDAV_URL"):
        setattr(tarmo_settings, name, "old")
    info = login(tarmo_url=f"{platform.url}/", email="ada@example.com", password=PASSWORD)
    assert isinstance(info, TokenInfo) and info.kwargs == {"token": "new-token", "user_id": 4}
    assert "new-token" not in repr(info)
    assert "Authorization" not in platform.requests[0].headers  # the old token stays home
    assert (tarmo_settings.TARMO_API_PROTOCOL, tarmo_settings.TARMO_API_SERVER_URL,
            tarmo_settings.TOKEN) == ("http", platform.address, "new-token")
    assert (tarmo_settings.TARMO_WORKSPACE_ID, tarmo_settings.TARMO_PROJECT_ID,
            tarmo_settings.TARMO_MODEL_REGISTRY_ID, tarmo_settings.TARMO_API_BASE_PROJECT_URL,
            tarmo_settings.TARMO_WEBDAV_URL) == (None,) * 5
    assert "new-token" not in repr(tarmo_settings)


@pytest.mark.parametrize(
    "route, error",
    [
        (dict(status=422, json=platform_error("ValidationError", "bad")),
         requests.exceptions.HTTPError),
        (dict(body=b"not json"), requests.exceptions.RequestException),
        (dict(json={"user_id": 4}), ValueError),
        (dict(json={"token": ""}), ValueError),
        (None, requests.exceptions.ConnectionError),
    ],
    ids=["refused", "not-json", "no-token", "empty-token", "unreachable"],
)
def test_failed_login_changes_nothing_and_shows_no_secret(platform, tarmo_settings, dead_address,
                                                          route, error):
    url = platform.url if route is not None else f"http://{dead_address}"
    if route is not None:
        platform.route("POST", "/v1/auth/login", **route)
    tarmo_settings.TARMO_WORKSPACE_ID = "3"
    before = dict(vars(tarmo_settings))
    with pytest.raises(error) as raised:
        login(tarmo_url=url, email="ada@example.com", password=PASSWORD)
    assert PASSWORD not in str(raised.value)
    assert dict(vars(tarmo_settings)) == before


def test_logout_without_a_login_token_asks_nothing(platform, tarmo_settings):
    tarmo_settings.TOKEN = None
    tarmo_settings.TARMO_SDK_TOKEN = "sdk"
    tarmo_settings.TARMO_PROJECT_ID = "5"
    logout()
    assert not platform.requests
    assert (tarmo_settings.TARMO_PROJECT_ID, tarmo_settings.TARMO_SDK_TOKEN) == (None, "sdk")


# ---- choices ----------------------------------------------------------------------------------

def test_choices_build_on_each_other(platform, tarmo_settings):
    for path in ("/v1/workspaces/3", "/v1/workspaces/4", "/v1/workspaces/3/projects/5",
                 "/v1/workspaces/3/model-registries/8"):
        platform.route("GET", path, json={"id": int(path.rsplit("/", 1)[1])})
    platform.route("GET", "/v1/workspaces/3/projects", json={"projects": [{"id": 5}]})

    with pytest.raises(ValueError, match="No Tarmo workspace is chosen."):
        set_joined_project(project_id=5)
    set_joined_workspace(workspace_id=3)
    assert [p.to_dict() for p in get_joined_projects()] == [{"id": 5}]
    set_joined_project(project_id=5)
    set_model_registry(model_registry_id=8)
    project = f"{platform.url}/v1/workspaces/3/projects/5"
    assert (tarmo_settings.TARMO_PROJECT_ID, tarmo_settings.TARMO_API_BASE_PROJECT_URL,
            tarmo_settings.TARMO_WEBDAV_URL, tarmo_settings.TARMO_MODEL_REGISTRY_ID) == (
        "5", project, f"{platform.url}/webdav/workspaces/3/projects/5", "8")

    set_joined_workspace(workspace_id=3)  # the same workspace keeps its choices
    assert tarmo_settings.TARMO_PROJECT_ID == "5"
    set_joined_workspace(workspace_id=4)  # another one drops them
    assert (tarmo_settings.TARMO_WORKSPACE_ID, tarmo_settings.TARMO_PROJECT_ID,
            tarmo_settings.TARMO_API_BASE_PROJECT_URL, tarmo_settings.TARMO_WEBDAV_URL,
            tarmo_settings.TARMO_MODEL_REGISTRY_ID) == ("4", None, None, None, None)


@pytest.mark.parametrize("value", ["7", 7.0, True, [7]])
def test_choice_ids_are_integers(platform, value):
    with pytest.raises(TypeError):
        set_joined_workspace(workspace_id=value)
    assert not platform.requests


# ---- records ----------------------------------------------------------------------------------

def test_records_keep_the_platform_members():
    member = {"id": 1, "file-type": "csv", "tags": ["a"], "workspace_role": "admin"}
    record = DatasetInfo(**member)
    copy = record.to_dict()
    assert copy == member and list(copy) == list(member)
    copy["tags"].append("b")
    assert record.to_dict() == member  # the map handed out is the caller's own
    assert WorkspaceInfo.from_json(member).workspace_role == "admin"
    with pytest.raises(AttributeError):
        record.missing
    with pytest.raises(TypeError):
        DatasetInfo.from_json([member])


# ---- settings ---------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "environment, expected",
    [
        ({}, {"TARMO_API_PROTOCOL": "https", "TARMO_SDK_TOKEN": None,
              "TARMO_REQUEST_TIMEOUT": 30.0}),
        ({"TARMO_API_PROTOCOL": "http", "TARMO_API_SERVER_URL": "tarmo:8000",
          "TARMO_SDK_TOKEN": "sdk", "TARMO_WORKSPACE_ID": "3", "TARMO_REQUEST_TIMEOUT": "2.5"},
         {"TARMO_API_PROTOCOL": "http", "TARMO_API_SERVER_URL": "tarmo:8000",
          "TARMO_SDK_TOKEN": "sdk", "TARMO_WORKSPACE_ID": "3", "TARMO_REQUEST_TIMEOUT": 2.5}),
        ({"TOKEN": "from-env", "TARMO_REQUEST_TIMEOUT": "0"},
         {"TOKEN": None, "TARMO_REQUEST_TIMEOUT": 30.0}),
        ({"TARMO_REQUEST_TIMEOUT": "inf"}, {"TARMO_REQUEST_TIMEOUT": 30.0}),
        ({"TARMO_REQUEST_TIMEOUT": "soon"}, {"TARMO_REQUEST_TIMEOUT": 30.0}),
    ],
    ids=["defaults", "configured", "no-login-from-env", "unbounded", "not-a-number"],
)
def test_settings_start_from_the_environment(monkeypatch, environment, expected):
    from zeb_quillo.tarmo.settings import Settings

    for name in list(vars(Settings())) + ["TOKEN"]:
        monkeypatch.delenv(name, raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    made = vars(Settings())
    assert {name: made[name] for name in expected} == expected
