"""The cache import through a real server: replies, progress events, what lands on disk."""

import asyncio
import json
import os
import subprocess
from http import HTTPStatus

import pytest
from tornado.websocket import WebSocketClosedError

from cache_archives import (HIDDEN, cache_archive, damaged_checksum, description, folder,
                            gnu_sparse, gzip_tar, malformed_pax, member, raw_member)
from conftest import multipart
from zeb_quillo.server.handlers.cache import cache_inbound_api
from zeb_quillo.server.handlers.cache.cache_inbound_api import CacheImportHandler
from zeb_quillo.server.handlers.event_socket import ZEBQuilloWebSocketHandler
from zeb_quillo.server.handlers.graph_sync_api import dag_cabinet
from zeb_quillo_core.misc.models import ZEBQuilloPipelineModel

KERNEL = "k-1"
PIPELINE = {"a": {"code": "x = 1"}}
INVALID = "Hint: This file is an invalid cache file."


@pytest.fixture(autouse=True)
def stored(tmp_path, monkeypatch, empty_cabinet):
    """A stored pipeline for KERNEL, and a cache root of this test's own."""
    monkeypatch.setattr(cache_inbound_api, "APP_TEMP_DIRECTORY", str(tmp_path))
    dag_cabinet[KERNEL] = ZEBQuilloPipelineModel(
        identifier=KERNEL, graph={"components": [{"identifier": "a", "name": "A", "code": "x=1"}]})
    return tmp_path / "pipelines" / ("pipeline-" + KERNEL)


class Events:
    """What a connection bound to KERNEL receives."""

    def __init__(self, conn):
        self.conn = conn

    async def until_marker(self):
        """The (status, progress) of the events received until a marker sent now."""
        CacheImportHandler.transmit(kernel_id=KERNEL, data={"procedure": "test:marker"})
        got = []
        while True:
            message = json.loads(await asyncio.wait_for(self.conn.read_message(), 5))
            if message["procedure"] == "test:marker":
                return got
            got.append((message["msg"]["status"], message["msg"]["progress"]))


@pytest.fixture
def listen(connect):
    """Opens a connection bound to KERNEL; closed after the test."""

    async def open_bound():
        (conn,) = await connect(KERNEL)
        return Events(conn)

    return open_bound


async def upload(jp_fetch, fields, files):
    body, headers = multipart(fields, files)
    reply = await jp_fetch("zeb-quillo", "cache", "import", method="POST", body=body,
                           headers=headers, raise_error=False)
    return reply.code, json.loads(reply.body) if reply.body else None


GOOD = cache_archive(PIPELINE, [folder("component-a"), member("component-a/f", b"cached")])


@pytest.mark.parametrize("fields, status, message", [
    ({}, 400, "kernel_id is required in the body of the request."),
    ({"kernel_id": "abc"}, 500, "kernel_id: 'abc' not valid."),
    ({"kernel_id": ""}, 500, "kernel_id: '' not valid."),
    ({"kernel_id": "../k-1"}, 500, "kernel_id: '../k-1' not valid."),
])
async def test_request_refused_before_anything_starts(jp_fetch, listen, stored, fields, status,
                                                      message):
    events = await listen()
    dag_cabinet["../k-1"] = dag_cabinet[KERNEL]  # stored, but it would leave the cache root
    assert await upload(jp_fetch, fields, {"cache_archive": GOOD}) == (
        status, {"message": message, "result": ""})
    assert await events.until_marker() == []
    assert not stored.parent.exists()


async def test_no_file_is_the_hosts_own_500(jp_fetch, listen, stored):
    events = await listen()
    code, _ = await upload(jp_fetch, {"kernel_id": KERNEL}, {})
    assert code == 500
    assert await events.until_marker() == []
    assert not stored.parent.exists()


async def test_success_replaces_the_cache_and_reports_progress(jp_fetch, listen, stored):
    events = await listen()
    (stored / "component-old").mkdir(parents=True)
    assert await upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": GOOD}) == (
        200, {"message": "Success.", "result": str(stored)})
    got = await events.until_marker()
    assert got[:2] == [("invalid", 0), ("running", 0)] and got[-1] == ("successful", 100)
    assert all(s == "running" and 0 <= p <= 100 for s, p in got[2:-1])
    assert sorted(os.listdir(stored)) == ["component-a"]
    assert (stored / "component-a" / "f").read_bytes() == b"cached"


DESCRIPTION = raw_member("pipeline.json", description(PIPELINE))


@pytest.mark.parametrize("data, status, message, left", [
    (b"", 501, INVALID, None),
    (GOOD[:-30], 501, INVALID, None),
    (gzip_tar(DESCRIPTION, damaged_checksum("component-a/f", HIDDEN)), 501, INVALID, None),
    (gzip_tar(DESCRIPTION, malformed_pax("component-a/w", b"w")), 501, INVALID, None),
    (gzip_tar(DESCRIPTION, gnu_sparse("component-a/s", b"end", 8 << 30)), 501, INVALID, None),
    (gzip_tar(DESCRIPTION, tail=40 << 20), 501, INVALID, None),
    (cache_archive({"z": {}}), 400, "Hint: The pipeline structure has changed.",
     ["pipeline.json"]),
    (cache_archive({"a": {"code": "x = 2"}}), 400, "Hint: The component\u2019s code has changed.",
     ["pipeline.json"]),
], ids=["empty file", "truncated", "damaged header", "header with a warning", "sparse member",
        "zeros past the end", "structure", "code"])
async def test_failure_sends_no_event_after_running(jp_fetch, listen, stored, data, status,
                                                    message, left):
    events = await listen()
    assert await upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": data}) == (
        status, {"message": message, "result": ""})
    assert await events.until_marker() == [("invalid", 0), ("running", 0)]
    assert (sorted(os.listdir(stored)) if stored.exists() else None) == left


async def test_progress_is_bytes_written_over_upload_size_capped(jp_fetch, listen, stored,
                                                                 monkeypatch):
    events = await listen()
    written = [4999, 30000, 0]  # against an upload of 10,000 bytes: 49, 100 (capped), 0

    class Worker:
        def __init__(self, byte_obj, cache_dir, dag_components):
            self.polls = 0

        def start(self):
            pass

        def is_stopped(self):
            self.polls += 1
            return self.polls > len(written)

        @property
        def status_code(self):
            return HTTPStatus.CONTINUE if self.polls <= len(written) else HTTPStatus.OK

        @property
        def unpacked_size(self):
            return written[self.polls - 1]

        def join(self):
            pass

    monkeypatch.setattr(cache_inbound_api, "CacheDecompressThread", Worker)
    code, _ = await upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": b"z" * 10000})
    assert code == 200
    assert await events.until_marker() == [("invalid", 0), ("running", 0), ("running", 49),
                                           ("running", 100), ("running", 0), ("successful", 100)]


async def test_sends_skip_a_connection_already_closed(jp_fetch, listen, stored):
    events = await listen()
    class Closed:
        kernel_id = KERNEL

        def write_message(self, message):
            raise WebSocketClosedError()

    closed = Closed()
    ZEBQuilloWebSocketHandler.registry.insert(0, closed)
    try:
        code, body = await upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": GOOD})
    finally:
        ZEBQuilloWebSocketHandler.registry.remove(closed)
    assert (code, body["message"]) == (200, "Success.")
    assert (await events.until_marker())[-1] == ("successful", 100)


async def test_reply_escapes_script_end_and_counts_its_bytes(jp_fetch):
    body, headers = multipart({"kernel_id": "</script>\u00e9"}, {"cache_archive": GOOD})
    reply = await jp_fetch("zeb-quillo", "cache", "import", method="POST", body=body,
                           headers=headers, raise_error=False)
    assert reply.code == 500
    assert b"<\\/script>" in reply.body
    assert int(reply.headers["Content-Length"]) == len(reply.body)
    assert json.loads(reply.body)["message"] == "kernel_id: '</script>\u00e9' not valid."


LIMIT = "ZEB_QUILLO_CACHE_IMPORT_LIMIT"
BIG = 64 << 10  # the declared size of the archive's one cache file


@pytest.fixture
def old_cache(stored):
    (stored / "component-a").mkdir(parents=True)
    (stored / "component-a" / "old.bin").write_bytes(b"old cache")
    return stored


def too_large(limit, needed, free=False):
    room = (f"the {limit} bytes free for the cache" if free
            else f"the cache import limit of {limit} bytes ({LIMIT})")
    return f"The cache archive unpacks to more than {room}: at least {needed} bytes are needed."


UNPACKED = len(description(PIPELINE)) + BIG  # what the archive below unpacks to


@pytest.mark.parametrize("setting, status, message", [
    (str(UNPACKED - 1), 500, too_large(UNPACKED - 1, UNPACKED)),
    (f" {UNPACKED}\n", 200, "Success."),  # the sum may reach the limit
    ("", 200, "Success."),  # no lower limit than the free space
    ("10k", 500, f"{LIMIT} must be a whole number of bytes, not '10k'."),
    ("-1", 500, f"{LIMIT} must be a whole number of bytes, not '-1'."),
], ids=["over", "at", "empty", "not a number", "negative"])
async def test_configured_limit_on_what_an_import_unpacks_to(jp_fetch, listen, old_cache,
                                                              monkeypatch, setting, status,
                                                              message):
    # A small upload that declares far more than it is: the refusal comes from the sizes in the
    # headers, before any of it is written, and the old cache stays as it was.
    monkeypatch.setenv(LIMIT, setting)
    data = gzip_tar(DESCRIPTION, raw_member("component-a/big", bytes(BIG)))
    assert len(data) < 2048
    events = await listen()
    code, body = await upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": data})
    assert (code, body["message"]) == (status, message)
    if status == 200:
        assert (old_cache / "component-a" / "big").stat().st_size == BIG
        return
    assert await events.until_marker() == [("invalid", 0), ("running", 0)]
    assert sorted(os.listdir(old_cache)) == ["component-a"]
    assert os.listdir(old_cache / "component-a") == ["old.bin"]


@pytest.fixture
def tiny_file_system(tmp_path, monkeypatch):
    """A cache root on a tmpfs of 1 MiB, mounted for this test where it may mount one."""
    mount_point = tmp_path / "tiny"
    mount_point.mkdir()
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mount_point)],
                          capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + made.stderr.strip())
    monkeypatch.setattr(cache_inbound_api, "APP_TEMP_DIRECTORY", str(mount_point))
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", "-l", str(mount_point)], check=True)


async def test_free_space_bounds_what_an_import_unpacks_to(jp_fetch, tiny_file_system,
                                                           monkeypatch):
    monkeypatch.delenv(LIMIT, raising=False)
    free = os.statvfs(tiny_file_system).f_bavail * os.statvfs(tiny_file_system).f_frsize
    data = gzip_tar(DESCRIPTION, raw_member("component-a/big", bytes(2 << 20)))
    code, body = await upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": data})
    needed = len(description(PIPELINE)) + (2 << 20)
    assert (code, body["message"]) == (500, too_large(free, needed, free=True))
    assert os.listdir(tiny_file_system) == []
    # What fits is imported.
    code, body = await upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": GOOD})
    assert (code, body["message"]) == (200, "Success.")
