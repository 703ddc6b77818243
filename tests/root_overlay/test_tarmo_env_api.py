"""The platform environment report, read from the real /tarmo/secret.env."""

import json
import os

import pytest

pytestmark = pytest.mark.root_overlay

ENV_FILE = "/tarmo/secret.env"
SECRET = "eyJhbGciOi.s3cr3t-token"


async def report(jp_fetch):
    response = await jp_fetch("zeb-quillo", "tarmo", "env", raise_error=False)
    assert response.headers["Content-Type"] == "application/json"
    assert int(response.headers["Content-Length"]) == len(response.body)
    return response.code, json.loads(response.body)


async def test_no_file_means_not_on_the_platform(jp_fetch):
    code, reply = await report(jp_fetch)
    assert (code, list(reply.items())) == (200, [("on_tarmo", False), ("env", None)])


async def test_dangling_link_counts_as_no_file(jp_fetch):
    os.makedirs("/tarmo")
    os.symlink("/tarmo/gone.env", ENV_FILE)
    assert await report(jp_fetch) == (200, {"on_tarmo": False, "env": None})


BOM = "\ufeff"


@pytest.mark.parametrize(
    "content, env",
    [
        ("", {}),
        ("\n\r\n\n", {}),
        (f"TARMO_APISERVER_URL=tarmo.local:8000/\nJWT_TOKEN={SECRET}\n",
         {"TARMO_APISERVER_URL": "tarmo.local:8000/", "JWT_TOKEN": SECRET}),
        ("A=1\r\nB=2\r\n", {"A": "1", "B": "2"}),
        ("A=1\rB=2", {"A": "1", "B": "2"}),
        ("URL=http://h/?a=b=c", {"URL": "http://h/?a=b=c"}),
        ("=v\nK=", {"": "v", "K": ""}),
        (" K \t= v ", {" K \t": " v "}),
        ("Q=\"quoted\"\nS='single'", {"Q": '"quoted"', "S": "'single'"}),
        ("# c=1", {"# c": "1"}),
        ("Z=1\nA=2\nZ=3", {"Z": "3", "A": "2"}),
        (BOM + "A=1", {BOM + "A": "1"}),
        ("NAME=Jürgen €", {"NAME": "Jürgen €"}),
    ],
    ids=["empty", "only empty lines", "platform keys", "CRLF", "CR", "first = splits",
         "empty key and value", "spaces kept", "quotes kept", "hash is a key", "later wins",
         "byte-order mark", "non-ASCII"],
)
async def test_every_pair_in_file_order(jp_fetch, write_env, content, env):
    write_env(content)
    code, reply = await report(jp_fetch)
    assert code == 200
    assert list(reply) == ["on_tarmo", "env"]
    assert reply["on_tarmo"] is True
    assert list(reply["env"].items()) == list(env.items())


@pytest.mark.parametrize(
    "content, message",
    [
        (f"A=1\n\nJWT_TOKEN {SECRET}\n", 'line 3 has no "=" between a key and its value'),
        ("A=1\n \t\n", 'line 2 has no "=" between a key and its value'),
        (f"# {SECRET}\n", 'line 1 has no "=" between a key and its value'),
        (b"A=1\r\nJWT_TOKEN=" + SECRET.encode() + b"\xff", "line 2 is not valid UTF-8"),
        ("folder", f"[Errno 21] Is a directory: '{ENV_FILE}'"),
        ("pipe", f"Not a regular file: '{ENV_FILE}'"),
        ("too large", f"[Errno 27] File too large: '{ENV_FILE}'"),
    ],
    ids=["no equals", "only blanks", "comment", "not UTF-8", "folder", "named pipe", "too large"],
)
async def test_unreadable_file_gives_only_a_message(jp_fetch, write_env, content, message):
    if content == "folder":
        os.makedirs(ENV_FILE)
    elif content == "pipe":
        os.makedirs("/tarmo")
        os.mkfifo(ENV_FILE)
    elif content == "too large":
        write_env("A=1\n")
        os.truncate(ENV_FILE, (1 << 20) + 1)  # sparse: over the limit without writing it
    else:
        write_env(content)
    code, reply = await report(jp_fetch)
    assert (code, reply) == (500, {"message": message})
    assert SECRET not in json.dumps(reply)


async def test_file_is_read_afresh_at_each_request(jp_fetch, write_env):
    write_env("A=1")
    assert (await report(jp_fetch))[1]["env"] == {"A": "1"}
    write_env("A=2\nB=3")
    assert (await report(jp_fetch))[1]["env"] == {"A": "2", "B": "3"}
    os.unlink(ENV_FILE)
    assert (await report(jp_fetch))[1] == {"on_tarmo": False, "env": None}
