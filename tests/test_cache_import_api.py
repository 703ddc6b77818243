"""The cache import through a real server: replies, progress events, what lands on disk."""

import asyncio
import json
import os
import subprocess
import tarfile
from http import HTTPStatus

import pytest
from tornado.websocket import WebSocketClosedError

from cache_archives import (HIDDEN, cache_archive, damaged_checksum, description, folder,
                            gnu_sparse, gzip_tar, malformed_pax, member, raw_folder,
                            raw_member, snapshot)
from conftest import multipart
import formatter_doubles
import zeb_quillo
from zeb_quillo.server.handlers.cache import cache_inbound_api
from zeb_quillo.server.handlers.cache.cache_inbound_api import CacheImportHandler
from zeb_quillo.server.handlers.event_socket import ZEBQuilloWebSocketHandler
from zeb_quillo.server.handlers.graph_sync_api import dag_cabinet
from zeb_quillo.server.misc import cache_unpacker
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


class TurnlessWorker:
    """What a stand-in for the unpacking thread offers the handler's turn to write: it never waits
    for it (it writes nothing), so the handler only polls it and answers when it has ended."""

    _on_change = None
    _waits_to_write = False

    def _hold_writing(self):
        pass

    def _allow_writing(self):
        pass

    def _cancel_writing(self):
        pass

    def _fits_still(self, pipeline):
        return True


async def test_progress_is_bytes_written_over_upload_size_capped(jp_fetch, listen, stored,
                                                                 monkeypatch):
    events = await listen()
    written = [4999, 30000, 0]  # against an upload of 10,000 bytes: 49, 100 (capped), 0

    class Worker(TurnlessWorker):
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
BIG_FILE = 64 << 10  # the declared size of the archive's one cache file


@pytest.fixture
def old_cache(stored):
    (stored / "component-a").mkdir(parents=True)
    (stored / "component-a" / "old.bin").write_bytes(b"old cache")
    return stored


def too_large(limit, needed, free=False):
    room = (f"the {limit} bytes free for the cache" if free
            else f"the cache import limit of {limit} bytes ({LIMIT})")
    return f"The cache archive unpacks to more than {room}: at least {needed} bytes are needed."


def block_of(path):
    """The least that a file or folder takes on the file system of `path`."""
    return os.statvfs(path).f_frsize


def unpacked(path):
    """What the archive below unpacks to in the cache root `path`: its "pipeline.json", its one
    cache file and the folder that holds it (which no member declares), each counted as at least
    one block."""
    block = block_of(path)
    return max(len(description(PIPELINE)), block) + max(BIG_FILE, block) + block


@pytest.mark.parametrize("setting, status, message", [
    (lambda u: str(u - 1), 500, lambda u: too_large(u - 1, u)),
    (lambda u: f" {u}\n", 200, lambda u: "Success."),  # the sum may reach the limit
    (lambda u: "", 200, lambda u: "Success."),  # no lower limit than the free space
    (lambda u: "10k", 500, lambda u: f"{LIMIT} must be a whole number of bytes, not '10k'."),
    (lambda u: "-1", 500, lambda u: f"{LIMIT} must be a whole number of bytes, not '-1'."),
], ids=["over", "at", "empty", "not a number", "negative"])
async def test_configured_limit_on_what_an_import_unpacks_to(jp_fetch, listen, old_cache,
                                                              monkeypatch, setting, status,
                                                              message):
    # A small upload that declares far more than it is: the refusal comes from the sizes in the
    # headers, before any of it is written, and the old cache stays as it was.
    size = unpacked(old_cache)
    setting, message = setting(size), message(size)
    monkeypatch.setenv(LIMIT, setting)
    data = gzip_tar(DESCRIPTION, raw_member("component-a/big", bytes(BIG_FILE)))
    assert len(data) < 2048
    events = await listen()
    code, body = await upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": data})
    assert (code, body["message"]) == (status, message)
    if status == 200:
        assert (old_cache / "component-a" / "big").stat().st_size == BIG_FILE
        return
    assert await events.until_marker() == [("invalid", 0), ("running", 0)]
    assert sorted(os.listdir(old_cache)) == ["component-a"]
    assert os.listdir(old_cache / "component-a") == ["old.bin"]


def undeclared_chains(files, depth):
    """`files` empty files, each below a chain of `depth` folders of its own that no member of
    the archive declares (the extraction makes them all)."""
    return [raw_member(f"component-{i}/" + "d/" * (depth - 1) + "f") for i in range(files)]


ROOM_CASES = {
    # 20,000 folders in a 100 KB upload: nothing to write as file data, yet each takes a block
    # (and an inode) of the file system.
    "folder members": lambda: [raw_folder(f"component-{i}/") for i in range(20_000)],
    # 4,000 folders that only the members' paths imply, in a few KB: each is made, so each counts.
    "folders implied by paths": lambda: undeclared_chains(200, 20),
}


@pytest.mark.parametrize("members", ROOM_CASES.values(), ids=ROOM_CASES.keys())
async def test_every_folder_made_counts_at_least_a_block(jp_fetch, listen, old_cache, monkeypatch,
                                                         members):
    # Refused before anything is written: the old cache and its description stay as they were.
    monkeypatch.setenv(LIMIT, str(1 << 20))
    (old_cache / "pipeline.json").write_bytes(b"old description")
    before = snapshot(old_cache.parent)
    data = gzip_tar(DESCRIPTION, *members())
    assert len(data) < 200_000
    events = await listen()
    code, body = await upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": data})
    block = block_of(old_cache)
    crossing = (1 << 20) // block + 1  # the member or folder whose block crosses the limit
    assert (code, body["message"]) == (500, too_large(1 << 20, crossing * block))
    assert await events.until_marker() == [("invalid", 0), ("running", 0)]
    assert snapshot(old_cache.parent) == before  # no staging folder left either


def quoted(path):
    """How a refusal quotes a member's path: its first 60 bytes (these are ASCII) and "…"."""
    return path if len(path) <= 60 else path[:60] + "\u2026"


def below_cache_folder(cache_folder):
    """The bytes of a member path that fit below the cache folder: PATH_MAX (4096, its NUL
    included) less the folder's real path and the "/" after it."""
    real = os.path.join(os.path.realpath(cache_folder.parent), cache_folder.name)
    return 4096 - 1 - len(real.encode()) - 1


DEEP = "component-c0/" + "a/" * 18_999 + "f"  # one file below 19,000 folders, 38 KB of path
LONG_NAME = "component-a/" + "n" * 300
LEVELS = "component-a/" + "d/" * 127 + "f"  # 129 names

UNFIT_CASES = {
    "a path longer than the file system takes": (DEEP, lambda folder: (
        f"The cache archive holds a path of {len(DEEP)} bytes, longer than the "
        f"{below_cache_folder(folder)} bytes that the cache's file system takes below the cache "
        f"folder: '{quoted(DEEP)}'")),
    "a name longer than the file system takes": (LONG_NAME, lambda folder: (
        f"The cache archive holds a name of 300 bytes, longer than the "
        f"{os.statvfs(folder).f_namemax} bytes that the cache's file system takes: "
        f"'{quoted(LONG_NAME)}'")),
    "a path deeper than a cache may be": (LEVELS, lambda folder: (
        f"The cache archive holds a path of 129 levels, more than the 128 that a cache may "
        f"have: '{quoted(LEVELS)}'")),
}


@pytest.mark.parametrize("path, message", UNFIT_CASES.values(), ids=UNFIT_CASES.keys())
async def test_a_path_that_the_file_system_cannot_take_is_refused_before_writing(
        jp_fetch, listen, old_cache, monkeypatch, path, message):
    # A few hundred bytes of upload; the folders its path implies are never made, and the reply
    # quotes no more than the beginning of the path.
    monkeypatch.setenv(LIMIT, str(1 << 20))
    (old_cache / "pipeline.json").write_bytes(b"old description")
    before = snapshot(old_cache.parent)
    data = gzip_tar(DESCRIPTION, raw_member(path))
    assert len(data) < 2048
    events = await listen()
    code, body = await upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": data})
    assert (code, body) == (500, {"message": message(old_cache), "result": ""})
    assert len(body["message"]) < 300
    assert await events.until_marker() == [("invalid", 0), ("running", 0)]
    assert snapshot(old_cache.parent) == before


@pytest.fixture
def small_file_system(tmp_path, monkeypatch):
    """Makes a cache root on a tmpfs mounted with the given options, where this test may mount
    one."""
    made_points = []

    def make(options):
        mount_point = tmp_path / f"small-{len(made_points)}"
        mount_point.mkdir()
        made = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(mount_point)],
                              capture_output=True, text=True)
        if made.returncode != 0:
            pytest.skip("cannot mount a tmpfs here: " + made.stderr.strip())
        made_points.append(mount_point)
        monkeypatch.setattr(cache_inbound_api, "APP_TEMP_DIRECTORY", str(mount_point))
        return mount_point

    yield make
    for mount_point in made_points:
        subprocess.run(["umount", "-l", str(mount_point)], check=True)


def over_free_inodes(free):
    return (f"The cache archive unpacks to more than the {free} files and folders that the "
            f"cache's file system can still hold: at least {free + 1} are needed.")


INODE_CASES = {
    "folder members": (lambda free: [raw_folder(f"component-{i}/") for i in range(free + 100)],
                       over_free_inodes),
    # 600 folders that only the paths of six files imply.
    "folders implied by paths": (lambda free: undeclared_chains(6, 100), over_free_inodes),
    # Three files below 200 such folders each: deeper than a cache may be, refused as well.
    "too deep for a cache": (lambda free: undeclared_chains(3, 200), lambda free: (
        "The cache archive holds a path of 201 levels, more than the 128 that a cache may have: "
        "'component-0/" + "d/" * 24 + "\u2026'")),
}


@pytest.mark.parametrize("members, message", INODE_CASES.values(), ids=INODE_CASES.keys())
async def test_an_archive_of_more_members_than_free_inodes_is_refused(jp_fetch, stored,
                                                                      small_file_system,
                                                                      monkeypatch, members,
                                                                      message):
    monkeypatch.delenv(LIMIT, raising=False)
    root = small_file_system("size=64m,nr_inodes=400")
    cache = root / "pipelines" / ("pipeline-" + KERNEL)
    (cache / "component-a").mkdir(parents=True)
    (cache / "pipeline.json").write_bytes(b"old description")
    before = snapshot(root)
    free = os.statvfs(root).f_favail
    data = gzip_tar(DESCRIPTION, *members(free))
    code, body = await upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": data})
    assert (code, body["message"]) == (500, message(free))
    assert snapshot(root) == before  # nothing written, the old description kept
    # What fits is imported.
    code, body = await upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": GOOD})
    assert (code, body["message"]) == (200, "Success.")


async def test_free_space_bounds_what_an_import_unpacks_to(jp_fetch, stored, small_file_system,
                                                           monkeypatch):
    monkeypatch.delenv(LIMIT, raising=False)
    root = small_file_system("size=1m")
    free = os.statvfs(root).f_bavail * os.statvfs(root).f_frsize
    data = gzip_tar(DESCRIPTION, raw_member("component-a/big", bytes(2 << 20)))
    code, body = await upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": data})
    needed = max(len(description(PIPELINE)), block_of(root)) + (2 << 20)
    assert (code, body["message"]) == (500, too_large(free, needed, free=True))
    assert os.listdir(root) == []
    # What fits is imported.
    code, body = await upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": GOOD})
    assert (code, body["message"]) == (200, "Success.")


# ---- what an import hands to the formatters -----------------------------------------------------

CODE_CHANGED = "Hint: The component\u2019s code has changed."
FORMAT_BUDGET = 64 << 10  # bytes of cell code, both sides counted, that one import may format
CELL_MINIMUM = 64  # what a side of fewer bytes counts


@pytest.fixture
def formatted(monkeypatch, tmp_path):
    """Quick stand-ins for the formatters of the comparison: isort leaves code as it is, black
    drops blanks. Returns what was handed to isort, both sides of every cell."""
    monkeypatch.setenv(formatter_doubles.LOG, str(tmp_path / "formatted.log"))
    (tmp_path / "formatted.log").write_text("")
    monkeypatch.setattr(cache_unpacker, "format_with_isort", formatter_doubles.logged)
    monkeypatch.setattr(cache_unpacker, "format_with_black", formatter_doubles.drop_blanks)
    return formatter_doubles.logged_codes


def budget_cost(codes):
    return sum(max(len(code.encode()), CELL_MINIMUM) for code in codes)


def spaced(code):
    """The same code as the formatters would normalise it apart."""
    return code.replace("=", " = ")


BIG = "x=1\n" * 20_000  # 80,000 bytes: more than one import formats in all
SMALL = ["x=%d\n" % i for i in range(3)]


@pytest.mark.parametrize("current, archived, status, formatted_cells", [
    ([BIG], [BIG], 200, 0),  # equal code needs no formatting
    ([BIG], [spaced(BIG)], 400, 0),  # formatting only, but too big to format: compared as is
    (["x=1\n"], [BIG], 400, 0),
    (SMALL, SMALL, 200, 0),
    (SMALL, [spaced(c) for c in SMALL], 200, 3),  # formatting only, within the budget
    # Twenty cells of 24,000 and 36,000 bytes: the first pair fits the budget and passes; the
    # others are compared as they are.
    (["y=2\n" * 6_000] * 20, [spaced("y=2\n" * 6_000)] * 20, 400, 1),
    # Forty cells of 600 and 900 bytes, formatting only: 60,000 bytes, all formatted.
    (["z=3\n" * 150] * 40, [spaced("z=3\n" * 150)] * 40, 200, 40),
    # A thousand one-line cells: each side counts at least the minimum, so at most 512 cells are
    # formatted and the rest compared as they are.
    (["v=4\n"] * 1000, [spaced("v=4\n")] * 1000, 400, FORMAT_BUDGET // (2 * CELL_MINIMUM)),
], ids=["big, equal", "big, formatting only", "one side big", "small, equal",
        "small, formatting only", "many big cells", "many cells within the budget",
        "many tiny cells"])
async def test_an_import_formats_a_bounded_amount_of_code(jp_fetch, stored, formatted, current,
                                                          archived, status, formatted_cells):
    names = ["c%04d" % i for i in range(len(current))]
    components = [{"identifier": n, "name": n, "code": c} for n, c in zip(names, current)]
    dag_cabinet[KERNEL] = ZEBQuilloPipelineModel(identifier=KERNEL,
                                                 graph={"components": components})
    data = cache_archive({n: {"code": c} for n, c in zip(names, archived)},
                         [folder("component-c0000")])
    code, body = await upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": data})
    assert (code, body["message"]) == (
        (200, "Success.") if status == 200 else (400, CODE_CHANGED))
    assert len(formatted()) == 2 * formatted_cells
    assert budget_cost(formatted()) <= FORMAT_BUDGET


# ---- how long formatting may take, and the server meanwhile ---------------------------------------

async def started_formatter(pid_file, limit=60):
    """The process id of a stalled formatter once it runs."""
    for _ in range(int(limit / 0.05)):
        if pid_file.exists() and pid_file.read_text():
            return int(pid_file.read_text())
        await asyncio.sleep(0.05)
    raise AssertionError("the formatter never started")


def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


@pytest.fixture
def stalled(monkeypatch, tmp_path):
    """A black that never ends, and a time limit of two seconds; the file its pid goes to."""
    pid_file = tmp_path / "formatter.pid"
    monkeypatch.setenv(formatter_doubles.PID, str(pid_file))
    monkeypatch.setattr(cache_unpacker, "format_with_black", formatter_doubles.stall)
    monkeypatch.setattr(cache_unpacker, "FORMAT_TIME_LIMIT", 2.0, raising=False)
    return pid_file


async def test_the_server_answers_while_an_import_formats_and_formatting_ends_in_time(
        jp_fetch, listen, stored, stalled):
    events = await listen()
    (stored / "component-old").mkdir(parents=True)
    data = cache_archive({"a": {"code": "x =  1"}}, [folder("component-a")])
    importing = asyncio.ensure_future(upload(jp_fetch, {"kernel_id": KERNEL},
                                             {"cache_archive": data}))
    pid = await started_formatter(stalled)
    # Another request is answered while the import waits for its formatter.
    status = await jp_fetch("api", "status")
    assert status.code == 200 and not importing.done()
    # Past the time limit the formatter is ended and the code compared as it is.
    assert await importing == (400, {"message": CODE_CHANGED, "result": ""})
    assert gone(pid)
    assert await events.until_marker() == [("invalid", 0), ("running", 0)]
    assert sorted(os.listdir(stored)) == ["component-old", "pipeline.json"]


async def test_imports_run_one_at_a_time_in_the_order_they_came(jp_fetch, stored, stalled):
    dag_cabinet["k-2"] = ZEBQuilloPipelineModel(  # equal code: nothing to format
        identifier="k-2", graph={"components": [{"identifier": "a", "name": "A",
                                                 "code": "x = 1"}]})
    first = asyncio.ensure_future(upload(
        jp_fetch, {"kernel_id": KERNEL},
        {"cache_archive": cache_archive({"a": {"code": "x =  1"}}, [folder("component-a")])}))
    await started_formatter(stalled)
    second = asyncio.ensure_future(upload(jp_fetch, {"kernel_id": "k-2"}, {"cache_archive": GOOD}))
    done, _ = await asyncio.wait([first, second], return_when=asyncio.FIRST_COMPLETED)
    assert done == {first}
    assert await first == (400, {"message": CODE_CHANGED, "result": ""})
    assert await second == (200, {"message": "Success.",
                                  "result": str(stored.parent / "pipeline-k-2")})


# Code that black takes minutes to format: 1,000 nested calls in a few hundred bytes.
NESTED = "x = " + "f(" * 1000 + ")" * 1000 + "\n"


@pytest.mark.parametrize("current, archived, status", [
    ("import sys\nimport os\nx=[1,2]\n", "import os\nimport sys\nx = [1, 2]", 200),
    (NESTED, NESTED.replace("(", "( "), 400),
], ids=["formatting only", "nested beyond the time limit"])
async def test_the_real_formatters_run_in_their_own_process(jp_fetch, stored, monkeypatch,
                                                           current, archived, status):
    monkeypatch.setattr(cache_unpacker, "FORMAT_TIME_LIMIT", 2.0, raising=False)
    dag_cabinet[KERNEL] = ZEBQuilloPipelineModel(
        identifier=KERNEL, graph={"components": [{"identifier": "a", "name": "A",
                                                  "code": current}]})
    data = cache_archive({"a": {"code": archived}}, [folder("component-a")])
    code, body = await upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": data})
    assert (code, body["message"]) == (
        (200, "Success.") if status == 200 else (400, CODE_CHANGED))


# ---- a kernel's cache folder that is a link -----------------------------------------------------

@pytest.fixture
def outside(tmp_path):
    """A folder that no import may touch."""
    path = tmp_path / "outside"
    path.mkdir()
    (path / "victim").write_bytes(b"keep")
    return path


@pytest.fixture(params=["absolute", "relative"])
def linked(request, stored, tmp_path, outside):
    """The kernel's cache folder as a link to a folder on another disk, whose old cache holds
    links of its own; the link's text."""
    store = tmp_path / "disk" / "caches"
    (store / "component-old").mkdir(parents=True)
    (store / "component-old" / "f").write_bytes(b"old")
    (store / "component-a").symlink_to(outside)
    (store / "pipeline.json").symlink_to(outside / "victim")
    stored.parent.mkdir(parents=True)
    text = str(store) if request.param == "absolute" else os.path.relpath(store, stored.parent)
    stored.symlink_to(text)
    return text


REFUSED = {"a": {"code": "x = 2"}}
LINKED_CASES = {
    # The former contents stay, links among them as they were, and the archive's description is
    # written as a file of its own in the place of the link that held its name.
    "refused": (cache_archive(REFUSED), 400, {
        "component-a": "link", "component-old": "dir", "component-old/f": b"old",
        "pipeline.json": description(REFUSED)}),
    # The contents are replaced; the archive's link member is skipped.
    "imported": (cache_archive(PIPELINE, [
        folder("component-a"), member("component-a/l", kind=tarfile.SYMTYPE, link="/"),
        member("component-a/f", b"cached")]), 200, {"component-a": "dir",
                                                    "component-a/f": b"cached"}),
}


@pytest.mark.parametrize("data, status, expected", LINKED_CASES.values(), ids=LINKED_CASES.keys())
async def test_linked_cache_folder_is_written_behind_the_link(jp_fetch, stored, tmp_path, outside,
                                                              linked, data, status, expected):
    code, body = await upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": data})
    assert (code, body["result"]) == (status, str(stored) if status == 200 else "")
    assert cache_unpacker._wait_for_removals(60)  # the replaced cache goes in the background
    assert os.readlink(stored) == linked  # the link stays as it was
    store = tmp_path / "disk" / "caches"
    found = {path: "link" if str(what).startswith("link -> ") else what
             for path, what in snapshot(store).items()}
    assert found == expected
    # Nothing beside the link nor beside the folder it names; nothing written through a link.
    assert os.listdir(stored.parent) == [stored.name]
    assert os.listdir(store.parent) == ["caches"]
    assert snapshot(outside) == {"victim": b"keep"}


@pytest.mark.parametrize("make, says", [
    (lambda root, out: "nowhere", "which does not exist."),
    (lambda root, out: str(out / "victim"), "which is not a folder."),
    (lambda root, out: (root / "hop").symlink_to(out) or "hop", "which is not a folder."),
    (lambda root, out: ".", "which holds the link itself."),
    (lambda root, out: str(root.parent), "which holds the link itself."),
], ids=["dangling", "a file", "a link again", "the cache root", "above the cache root"])
async def test_linked_cache_folder_that_names_no_folder_of_its_own_is_refused(
        jp_fetch, stored, outside, make, says):
    root = stored.parent
    root.mkdir(parents=True)
    text = make(root, outside)
    stored.symlink_to(text)
    before = snapshot(root.parent)
    code, body = await upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": GOOD})
    assert (code, body) == (500, {
        "message": f"Cache folder '{stored}' is a link to '{text}', {says}", "result": ""})
    assert snapshot(root.parent) == before


# ---- staging folders left by imports that never ended -------------------------------------------

def plant_staging(root, outside):
    """Stale staging folders of KERNEL and of another kernel, a link of the pattern, and names
    that only look alike; returns the names that an import of KERNEL leaves."""
    for name in (".pipeline-k-1.import-abcd1234", ".pipeline-k-1.old-0a1b2c3d",
                 ".pipeline-k-2.import-abcd1234", ".pipeline-k-1.import-short",
                 "pipeline-k-1.import-abcd1234", ".pipeline-k-1.import-ABCD1234"):
        (root / name / "component-a").mkdir(parents=True)
        (root / name / "component-a" / "big").write_bytes(b"x" * 1000)
    (root / ".pipeline-k-1.import-linklink").symlink_to(outside)
    return {".pipeline-k-2.import-abcd1234", ".pipeline-k-1.import-short",
            "pipeline-k-1.import-abcd1234", ".pipeline-k-1.import-ABCD1234"}


@pytest.mark.parametrize("data, status", [(GOOD, 200), (b"", 501)], ids=["imported", "invalid"])
async def test_stale_staging_of_the_kernel_goes_when_its_import_starts(jp_fetch, stored, outside,
                                                                        data, status):
    stored.parent.mkdir(parents=True)
    kept = plant_staging(stored.parent, outside)
    code, _ = await upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": data})
    assert code == status
    assert cache_unpacker._wait_for_removals(60)  # stale ones are removed in the background
    assert set(os.listdir(stored.parent)) - {stored.name} == kept
    assert snapshot(outside) == {"victim": b"keep"}  # the link was unlinked, not followed


async def test_stale_staging_goes_when_the_extension_loads(jp_serverapp, tmp_path, outside,
                                                           monkeypatch):
    monkeypatch.setattr(cache_unpacker, "APP_TEMP_DIRECTORY", str(tmp_path))
    root = tmp_path / "pipelines"
    root.mkdir()
    kept = plant_staging(root, outside) - {".pipeline-k-2.import-abcd1234"}
    (root / "pipeline-k-1" / "component-a").mkdir(parents=True)  # a kernel's cache stays
    # A linked cache folder: the staging folders beside the folder it names go too.
    disk = tmp_path / "disk"
    (disk / "caches").mkdir(parents=True)
    (disk / ".caches.import-zz99zz99").mkdir()
    (disk / ".other.import-zz99zz99").mkdir()
    (root / "pipeline-k-3").symlink_to(disk / "caches")
    zeb_quillo._load_jupyter_server_extension(jp_serverapp)
    assert cache_unpacker._wait_for_removals(60)
    assert set(os.listdir(root)) == kept | {"pipeline-k-1", "pipeline-k-3"}
    assert os.listdir(root / "pipeline-k-1") == ["component-a"]
    assert sorted(os.listdir(disk)) == [".other.import-zz99zz99", "caches"]
    assert snapshot(outside) == {"victim": b"keep"}


# ---- what an import assumed, checked at its turn to write -----------------------------------------

CHANGED = ("The kernel's pipeline changed while this archive was being imported: nothing of it "
           "was written. Import it again.")
CLEARED = ("The cache was cleared while this archive was being imported: nothing of it was kept. "
           "Import it again.")


def pipeline_of(kernel, code="x=1", parents=(), status=None):
    component = {"identifier": "a", "name": "A", "code": code,
                 "parents": [{"id": p} for p in parents]}
    if status is not None:
        component["execution_status"] = status
    return ZEBQuilloPipelineModel(identifier=kernel, graph={"components": [component]})


@pytest.fixture
def paused(monkeypatch, tmp_path):
    """Formatters that pause while a file exists (then drop blanks): a test changes what it likes
    while the import formats. `release()` lets them go on."""
    pid_file, pause = tmp_path / "formatter.pid", tmp_path / "pause"
    pause.write_text("")
    monkeypatch.setenv(formatter_doubles.PID, str(pid_file))
    monkeypatch.setenv(formatter_doubles.PAUSE, str(pause))
    monkeypatch.setattr(cache_unpacker, "format_with_isort", formatter_doubles.drop_blanks)
    monkeypatch.setattr(cache_unpacker, "format_with_black", formatter_doubles.paused)

    class Paused:
        started = staticmethod(lambda: started_formatter(pid_file))
        release = staticmethod(lambda: pause.unlink(missing_ok=True))

    yield Paused
    pause.unlink(missing_ok=True)


# Code that differs from the stored "x=1" only in blanks: it fits, once formatted.
FITS_FORMATTED = cache_archive({"a": {"code": "x = 1"}},
                               [folder("component-a"), member("component-a/f", b"new")])

TURN_CASES = {
    "its code changed": (lambda: dag_cabinet.update({KERNEL: pipeline_of(KERNEL, "x=2")}),
                         409, CHANGED),
    "its parents changed": (lambda: dag_cabinet.update({KERNEL: pipeline_of(KERNEL, parents=["z"])}),
                            409, CHANGED),
    "the kernel was pruned": (lambda: dag_cabinet.pop(KERNEL), 500, "kernel_id: 'k-1' not valid."),
    # What the comparison did not read may change: the archive still fits.
    "only its status changed": (
        lambda: dag_cabinet.update({KERNEL: pipeline_of(KERNEL, status="successful")}), 200,
        "Success."),
}


@pytest.mark.parametrize("change, status, message", TURN_CASES.values(), ids=TURN_CASES.keys())
async def test_the_turn_to_write_checks_that_the_pipeline_compared_is_still_the_kernels(
        jp_fetch, listen, stored, paused, change, status, message):
    (stored / "component-old").mkdir(parents=True)
    before = snapshot(stored.parent)
    events = await listen()
    importing = asyncio.ensure_future(upload(jp_fetch, {"kernel_id": KERNEL},
                                             {"cache_archive": FITS_FORMATTED}))
    await paused.started()
    # The server serves others meanwhile, and nothing of the cache folder has changed.
    assert (await jp_fetch("api", "status")).code == 200
    assert snapshot(stored) == {"component-old": "dir"}
    change()
    paused.release()
    assert await importing == (status, {"message": message,
                                        "result": str(stored) if status == 200 else ""})
    got = await events.until_marker()
    assert got[:2] == [("invalid", 0), ("running", 0)]
    assert cache_unpacker._wait_for_removals(60)
    if status == 200:
        assert got[-1] == ("successful", 100)
        assert snapshot(stored) == {"component-a": "dir", "component-a/f": b"new"}
    else:
        assert ("successful", 100) not in got
        assert snapshot(stored.parent) == before  # no description, no staging folder


def pipeline_with(kernel, codes):
    """A pipeline of components with the identifiers and codes given, in that order."""
    return ZEBQuilloPipelineModel(identifier=kernel, graph={"components": [
        {"identifier": i, "name": i.upper(), "code": code} for i, code in codes.items()]})


# (the pipeline when the import begins, the components the archive describes, the pipeline at the
# turn, the reply)
OTHER_CELL_CASES = {
    "a cell it does not describe edited": (
        {"a": "x=1", "b": "y=1"}, "a", {"a": "x=1", "b": "y=2"}, 200),
    "a cell it does not describe added": ({"a": "x=1"}, "a", {"b": "y=1", "a": "x=1"}, 200),
    "a cell it does not describe removed": ({"a": "x=1", "b": "y=1"}, "a", {"a": "x=1"}, 200),
    "a described cell that was absent added": (
        {"a": "x=1"}, "ab", {"a": "x=1", "b": "y=1"}, 409),
    "a described cell removed": ({"a": "x=1", "b": "y=1"}, "ab", {"a": "x=1"}, 409),
    "the described cells edited back": (
        {"a": "x=1", "b": "y=1"}, "ab", {"a": "x=1", "b": "y=1"}, 200),
}


@pytest.mark.parametrize("begin, described, turn, status", OTHER_CELL_CASES.values(),
                         ids=OTHER_CELL_CASES.keys())
async def test_the_turn_refuses_only_what_changes_the_comparisons_outcome(
        jp_fetch, stored, paused, begin, described, turn, status):
    # A front end posts the pipeline as the user works: edits of cells the archive does not
    # describe never fail the import; a change of what the comparison read does.
    dag_cabinet[KERNEL] = pipeline_with(KERNEL, begin)
    codes = {"a": "x = 1", "b": "y = 1"}
    archive = cache_archive({i: {"code": codes[i]} for i in described},
                            [folder("component-a"), member("component-a/f", b"new")])
    importing = asyncio.ensure_future(upload(jp_fetch, {"kernel_id": KERNEL},
                                             {"cache_archive": archive}))
    await paused.started()
    dag_cabinet[KERNEL] = pipeline_with(KERNEL, turn)
    paused.release()
    code, body = await importing
    assert (code, body["message"]) == ((200, "Success.") if status == 200 else (409, CHANGED))
    assert cache_unpacker._wait_for_removals(60)
    assert os.path.isdir(stored / "component-a") is (status == 200)


async def test_the_size_report_leaves_out_what_an_import_stages(jp_fetch, stored, paused,
                                                               monkeypatch, tmp_path):
    from zeb_quillo.server.handlers.info import cache_meter

    monkeypatch.setattr(cache_meter, "APP_TEMP_DIRECTORY", str(tmp_path))
    (stored / "component-old").mkdir(parents=True)
    (stored / "component-old" / "f").write_bytes(b"1234")
    importing = asyncio.ensure_future(upload(jp_fetch, {"kernel_id": KERNEL},
                                             {"cache_archive": FITS_FORMATTED}))
    await paused.started()
    # The staging folder beside the cache folder holds the archive's description meanwhile: not
    # cache (yet), so not counted.
    assert any(n.startswith(".pipeline-") for n in os.listdir(stored.parent))
    reply = await jp_fetch("zeb-quillo", "cache", "size")
    assert json.loads(reply.body) == {"cache_size": "4B"}
    paused.release()
    assert (await importing)[0] == 200


async def test_the_size_report_during_the_removal_of_a_replaced_cache(jp_fetch, stored,
                                                                      monkeypatch, tmp_path):
    # The replaced cache is removed in the background after the reply; reports of the whole root
    # meanwhile neither fail nor count it: it is no longer cache.
    from zeb_quillo.server.handlers.info import cache_meter

    monkeypatch.setattr(cache_meter, "APP_TEMP_DIRECTORY", str(tmp_path))
    reports = []
    for _ in range(3):
        for d in range(60):
            (stored / "component-a" / str(d)).mkdir(parents=True)
            for f in range(1000):
                (stored / "component-a" / str(d) / str(f)).write_bytes(b"o")
        code, body = await upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": QUICK})
        assert (code, body["message"]) == (200, "Success.")
        while True:
            removed = cache_unpacker._wait_for_removals(0)
            reply = await jp_fetch("zeb-quillo", "cache", "size", raise_error=False)
            reports.append((reply.code, json.loads(reply.body)))
            if removed:
                break
    assert len(reports) > 3  # some of them ran while a removal did
    assert set(json.dumps(r) for r in reports) == {json.dumps([200, {"cache_size": "1B"}])}


async def test_the_prune_leaves_an_imports_staging_folder_alone(jp_fetch, stored, paused, running,
                                                               monkeypatch, tmp_path):
    # A pipeline posted for a made-up kernel names the running import's staging folder as its
    # cache folder; its prune must not take the folder the import writes into.
    import zeb_quillo_core.common.utils as core_utils

    monkeypatch.setattr(core_utils, "APP_TEMP_DIRECTORY", str(tmp_path))
    running.add(KERNEL)
    importing = asyncio.ensure_future(upload(jp_fetch, {"kernel_id": KERNEL},
                                             {"cache_archive": FITS_FORMATTED}))
    await paused.started()
    (staging,) = [n for n in os.listdir(stored.parent) if n.startswith(".pipeline-")]
    event = {"procedure": "pipeline:updated", "status": "successful", "msg": "",
             "successful": {"identifier": "made-up",
                            "graph": {"components": [{"identifier": "z", "name": "Z"}]},
                            "diskcache_dir": str(stored.parent / staging)}}
    reply = await jp_fetch("zeb-quillo", "kernels", "made-up", method="POST",
                           body=json.dumps(event), raise_error=False)
    assert reply.code == 200, reply.body
    assert "made-up" not in dag_cabinet  # pruned, its folder left to the import
    assert staging in os.listdir(stored.parent)
    paused.release()
    assert (await importing)[0] == 200
    assert cache_unpacker._wait_for_removals(60)
    assert snapshot(stored) == {"component-a": "dir", "component-a/f": b"new"}
    assert sorted(os.listdir(stored.parent)) == [stored.name]


async def test_an_import_compares_with_the_pipeline_of_when_it_begins(jp_fetch, stored, paused):
    # The second import waits behind the first; the kernel's code changes meanwhile. It compares
    # with the code as it is when its turn comes, not as it was when it was posted.
    dag_cabinet["k-2"] = pipeline_of("k-2")
    first = asyncio.ensure_future(upload(jp_fetch, {"kernel_id": "k-2"},
                                         {"cache_archive": FITS_FORMATTED}))
    await paused.started()
    second = asyncio.ensure_future(upload(jp_fetch, {"kernel_id": KERNEL},
                                          {"cache_archive": FITS_FORMATTED}))
    await asyncio.sleep(0.3)
    dag_cabinet[KERNEL] = pipeline_of(KERNEL, "x=2")
    paused.release()
    assert (await first)[0] == 200
    assert await second == (400, {"message": CODE_CHANGED, "result": ""})
    assert os.listdir(stored) == ["pipeline.json"]


async def test_a_clear_meanwhile_cancels_the_import_and_its_tree_goes_once_the_import_ended(
        jp_fetch, stored, paused, monkeypatch, tmp_path):
    from zeb_quillo.server.handlers.cache import cache_purge_api

    monkeypatch.setattr(cache_purge_api, "APP_TEMP_DIRECTORY", str(tmp_path))
    (stored / "component-old").mkdir(parents=True)
    importing = asyncio.ensure_future(upload(jp_fetch, {"kernel_id": KERNEL},
                                             {"cache_archive": FITS_FORMATTED}))
    await paused.started()
    # The clear answers at once; the old root waits aside for the import that writes into it.
    reply = await jp_fetch("zeb-quillo", "cache", "clear", method="POST", body=b"")
    assert json.loads(reply.body) == {"message": "Success"}
    assert os.listdir(stored.parent) == []
    aside = [n for n in os.listdir(tmp_path) if n.startswith(".pipelines.old-")]
    assert len(aside) == 1
    assert (tmp_path / aside[0] / stored.name / "component-old").is_dir()
    paused.release()
    assert await importing == (409, {"message": CLEARED, "result": ""})
    assert cache_unpacker._wait_for_removals(60)
    assert os.listdir(stored.parent) == []
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".")]


# The stored pipeline's own code: an import of it needs no formatting, so it takes milliseconds.
QUICK = cache_archive({"a": {"code": "x=1"}}, [folder("component-a"), member("component-a/f", b"q")])


async def clear_reply(jp_fetch):
    reply = await jp_fetch("zeb-quillo", "cache", "clear", method="POST", body=b"",
                           raise_error=False)
    return reply.code, json.loads(reply.body)


async def test_clears_beside_imports_never_fail_and_never_lose_a_later_import(
        jp_fetch, stored, monkeypatch, tmp_path):
    # The clear's new root is in place before any import can find the root missing and make it;
    # every import answers 200 (its cache stays) or 409 (it ran while a clear came).
    from zeb_quillo.server.handlers.cache import cache_purge_api

    monkeypatch.setattr(cache_purge_api, "APP_TEMP_DIRECTORY", str(tmp_path))
    dag_cabinet["k-2"] = pipeline_of("k-2")
    replies = {"clear": [], "import": []}
    end = asyncio.get_running_loop().time() + 2

    async def clearing():
        while asyncio.get_running_loop().time() < end:
            code, body = await clear_reply(jp_fetch)
            replies["clear"].append((code, body["message"]))

    async def importing(kernel):
        while asyncio.get_running_loop().time() < end:
            code, body = await upload(jp_fetch, {"kernel_id": kernel}, {"cache_archive": QUICK})
            replies["import"].append((code, body["message"]))

    await asyncio.gather(clearing(), importing(KERNEL), importing("k-2"))
    assert set(replies["clear"]) == {(206, "Success")}
    assert set(replies["import"]) <= {(200, "Success."), (409, CLEARED)}
    assert (200, "Success.") in replies["import"]


@pytest.mark.timeout(300)
async def test_a_clear_of_a_mount_point_root_keeps_an_import_that_follows_it(
        jp_fetch, stored, monkeypatch, tmp_path):
    # The root cannot be moved: it is emptied in place, of what it held when the clear was asked
    # only. An import posted right after the clear, while that emptying runs, keeps its cache.
    from zeb_quillo.server.handlers.cache import cache_purge_api

    monkeypatch.setattr(cache_purge_api, "APP_TEMP_DIRECTORY", str(tmp_path))
    root = stored.parent
    root.mkdir()
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m,nr_inodes=400k", "tmpfs",
                           str(root)], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + made.stderr.strip())
    try:
        for d in range(100):
            (root / "pipeline-old" / str(d)).mkdir(parents=True)
            for f in range(1000):
                (root / "pipeline-old" / str(d) / str(f)).touch()
        clearing = asyncio.ensure_future(clear_reply(jp_fetch))
        await asyncio.sleep(0.05)
        code, body = await upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": QUICK})
        assert (code, body["message"]) == (200, "Success.")
        assert await clearing == (206, {"message": "Success"})
        assert cache_unpacker._wait_for_removals(120)
        assert os.listdir(root) == [stored.name]
        assert snapshot(stored) == {"component-a": "dir", "component-a/f": b"q"}
    finally:
        subprocess.run(["umount", "-l", str(root)], check=True)


# ---- the import queue ------------------------------------------------------------------------------

async def raw_post_then_hang_up(port, base_url, headers, fields, files):
    """Posts an import over a socket of its own and closes it without reading the reply."""
    body, content = multipart(fields, files)
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    head = [f"POST {base_url}zeb-quillo/cache/import HTTP/1.1", "Host: 127.0.0.1",
            f"Content-Length: {len(body)}", f"Content-Type: {content['Content-Type']}"]
    head += [f"{k}: {v}" for k, v in headers.items()]
    writer.write(("\r\n".join(head) + "\r\n\r\n").encode() + body)
    await writer.drain()
    await asyncio.sleep(0.2)  # the server has read the request
    writer.close()


async def test_an_import_whose_client_has_gone_is_dropped_before_its_turn(
        jp_fetch, jp_http_port, jp_base_url, jp_auth_header, stored, paused):
    dag_cabinet["k-2"] = pipeline_of("k-2")
    first = asyncio.ensure_future(upload(jp_fetch, {"kernel_id": KERNEL},
                                         {"cache_archive": FITS_FORMATTED}))
    await paused.started()
    await raw_post_then_hang_up(jp_http_port, jp_base_url, jp_auth_header, {"kernel_id": "k-2"},
                                {"cache_archive": FITS_FORMATTED})
    third = asyncio.ensure_future(upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": GOOD}))
    await asyncio.sleep(0.3)
    paused.release()
    assert (await first)[0] == 200
    assert (await third)[0] == 200
    # The dropped import did nothing: k-2's cache folder was never made.
    assert not (stored.parent / "pipeline-k-2").exists()


async def test_the_number_of_waiting_imports_is_bounded(jp_fetch, stored, paused, monkeypatch):
    monkeypatch.setattr(cache_inbound_api, "MAX_WAITING_IMPORTS", 1)
    first = asyncio.ensure_future(upload(jp_fetch, {"kernel_id": KERNEL},
                                         {"cache_archive": FITS_FORMATTED}))
    await paused.started()
    second = asyncio.ensure_future(upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": GOOD}))
    await asyncio.sleep(0.3)
    assert await upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": GOOD}) == (503, {
        "message": "The server is busy with other cache imports, and no more may wait for their "
                   "turn (at most 1). Try again later.", "result": ""})
    assert not first.done() and not second.done()
    paused.release()
    assert (await first)[0] == 200 and (await second)[0] == 200


class BrokenWorker(TurnlessWorker):
    """A stand-in for the unpacking thread whose status is no number: reading it fails in the
    handler's C++ code, not in Python."""

    def __init__(self, byte_obj, cache_dir, dag_components):
        pass

    def start(self):
        pass

    def is_stopped(self):
        return True

    status_code = "not a status"

    def join(self):
        pass


async def test_a_step_that_fails_in_cpp_answers_its_request_and_frees_the_slot(
        jp_fetch, stored, monkeypatch):
    monkeypatch.setattr(cache_inbound_api, "CacheDecompressThread", BrokenWorker)
    code, _ = await asyncio.wait_for(
        upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": GOOD}), 60)
    assert code == 500
    monkeypatch.setattr(cache_inbound_api, "CacheDecompressThread",
                        cache_unpacker.CacheDecompressThread)
    code, body = await asyncio.wait_for(
        upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": GOOD}), 60)
    assert (code, body["message"]) == (200, "Success.")


# ---- declared folders, whatever the descriptors left ------------------------------------------------

async def test_a_fully_declared_deep_cache_imports_with_few_descriptors_to_spare(jp_fetch, stored):
    import resource

    chain = "component-a/" + "/".join(f"d{i}" for i in range(120))
    parts = chain.split("/")
    members = [folder("/".join(parts[:i + 1])) for i in range(len(parts))]
    data = cache_archive(PIPELINE, members + [member(chain + "/f", b"deep")])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    in_use = len(os.listdir("/proc/self/fd"))
    resource.setrlimit(resource.RLIMIT_NOFILE, (in_use + 64, hard))
    try:
        code, body = await upload(jp_fetch, {"kernel_id": KERNEL}, {"cache_archive": data})
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert (code, body["message"]) == (200, "Success.")
    assert (stored / chain / "f").read_bytes() == b"deep"
