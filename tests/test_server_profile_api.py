"""The server facts endpoint, through a real server that wrote its own runtime file."""

import json
import os

import pytest

FIELDS = ["base_url", "hostname", "password", "pid", "port", "root_dir", "secure", "sock",
          "token", "url", "version"]


@pytest.fixture
def runtime_file(jp_serverapp, jp_runtime_dir):
    """The runtime file that the test server left for its (this) process."""
    path = jp_runtime_dir / f"jpserver-{os.getpid()}.json"
    assert path.is_file()
    return path


async def fetch_info(jp_fetch, **kwargs):
    response = await jp_fetch("zeb-quillo", "server", "info", raise_error=False, **kwargs)
    assert response.headers["Content-Type"] == "application/json"
    assert int(response.headers["Content-Length"]) == len(response.body)
    return response.code, json.loads(response.body)


async def test_facts_of_the_running_server_without_cookies(jp_fetch, jp_serverapp, runtime_file):
    code, reply = await fetch_info(jp_fetch)
    assert code == 200
    assert list(reply) == FIELDS + ["cookie"]
    assert reply == {**jp_serverapp.server_info(), "cookie": ""}


@pytest.mark.parametrize(
    "header, expected",
    [
        ("only=1", "only=1"),
        ("a=1; b=two; c=", "a=1; b=two; c="),
        ('q="quoted value"; r=plain', "q=quoted value; r=plain"),
        ('s="semi\\073colon"', "s=semi;colon"),
    ],
)
async def test_cookie_text(jp_fetch, runtime_file, header, expected):
    code, reply = await fetch_info(jp_fetch, headers={"Cookie": header})
    assert code == 200
    assert reply["cookie"] == expected


async def test_reply_follows_the_runtime_file(jp_fetch, runtime_file):
    facts = json.loads(runtime_file.read_text("utf-8"))
    runtime_file.write_text(json.dumps({**facts, "root_dir": "/moved", "port": 1}), "utf-8")
    code, reply = await fetch_info(jp_fetch)
    assert (code, reply["root_dir"], reply["port"]) == (200, "/moved", 1)


@pytest.mark.parametrize("content", [None, "[]", "{broken", '{"port": "eighty"}'],
                         ids=["missing", "array", "not JSON", "refused value"])
async def test_failure_gives_the_500_text(jp_fetch, runtime_file, content):
    if content is None:
        runtime_file.unlink()
    else:
        runtime_file.write_text(content, "utf-8")
    code, reply = await fetch_info(jp_fetch, headers={"Cookie": "secret=1"})
    assert (code, reply) == (500, {"message": "Failed to get information."})
