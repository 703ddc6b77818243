"""The packing thread: the archive it writes, read back with Python's tarfile and bsdtar, its stop
flag, and what it reports when the packing fails."""

import os
import shutil
import socket
import subprocess
import tarfile
import threading
import zlib

import pytest

from zeb_quillo.server.misc.cache_packer import PIPELINE_JSON, CacheCompressThread

LONG_NAME = "dé" * 60 + "-データ.bin"  # needs a pax record, in UTF-8


@pytest.fixture
def cache(tmp_path):
    """A description file and two cache folders holding every kind of entry."""
    (tmp_path / "pipeline.json").write_text('{"c1": {}}')
    comp = tmp_path / "comp"
    (comp / "a").mkdir(parents=True)
    (comp / "b.bin").write_bytes(b"b" * 70000)
    (comp / "A.bin").write_bytes(b"upper")
    (comp / "a" / "x").write_bytes(b"x")
    (comp / LONG_NAME).write_bytes(b"accent")
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "secret").write_bytes(b"not to be stored")
    (comp / "a" / "out-link").symlink_to(tmp_path / "outside")
    os.link(comp / "A.bin", comp / "a" / "z-second-name")
    os.mkfifo(comp / "fifo")
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(comp / "sock"))
    (tmp_path / "empty").mkdir()
    return tmp_path


def pack(tarfile_path, pipeline_info, cache_info):
    thread = CacheCompressThread(tarfile_path=str(tarfile_path), pipeline_info=pipeline_info,
                                 cache_info=cache_info)
    thread.start()
    thread.join()
    assert thread.is_stopped()
    return thread


def infos(cache):
    return ({"filepath": str(cache / "pipeline.json"), "arcname": PIPELINE_JSON},
            [{"dirpath": str(cache / "comp"), "arcname": "component-c1"},
             {"dirpath": str(cache / "empty"), "arcname": "component-c2"}])


EXPECTED = [  # name as tarfile gives it (folders without their final "/"), kind, link, data
    ("pipeline.json", tarfile.REGTYPE, "", b'{"c1": {}}'),
    ("component-c1", tarfile.DIRTYPE, "", None),
    ("component-c1/A.bin", tarfile.REGTYPE, "", b"upper"),
    ("component-c1/a", tarfile.DIRTYPE, "", None),
    ("component-c1/a/out-link", tarfile.SYMTYPE, "<outside>", None),
    ("component-c1/a/x", tarfile.REGTYPE, "", b"x"),
    ("component-c1/a/z-second-name", tarfile.LNKTYPE, "component-c1/A.bin", None),
    ("component-c1/b.bin", tarfile.REGTYPE, "", b"b" * 70000),
    (f"component-c1/{LONG_NAME}", tarfile.REGTYPE, "", b"accent"),
    ("component-c1/fifo", tarfile.FIFOTYPE, "", None),
    ("component-c2", tarfile.DIRTYPE, "", None),
]


def test_archive_members_in_order_with_their_kinds(cache):
    archive = cache / "out.tar.gz"
    thread = pack(archive, *infos(cache))
    assert thread._error is None

    with tarfile.open(archive, "r:gz") as tar:
        members = tar.getmembers()
        got = [(m.name, m.type, m.linkname,
                tar.extractfile(m).read() if m.type == tarfile.REGTYPE else None)
               for m in members]
        assert all(m.pax_headers.get("hdrcharset") is None for m in members)
    expected = [(n, k, str(cache / "outside") if link == "<outside>" else link, d)
                for n, k, link, d in EXPECTED]
    assert got == expected

    # One gzip member that ends the file, holding a tar archive padded to whole records.
    data = archive.read_bytes()
    stream = zlib.decompressobj(16 + zlib.MAX_WBITS)
    tar_bytes = stream.decompress(data)
    assert stream.eof and stream.unused_data == b""
    assert len(tar_bytes) % 10240 == 0 and tar_bytes.endswith(b"\0" * 1024)


@pytest.mark.skipif(shutil.which("bsdtar") is None, reason="bsdtar is not installed")
def test_bsdtar_reads_the_archive(cache):
    archive = cache / "out.tar.gz"
    pack(archive, *infos(cache))
    listing = subprocess.run(["bsdtar", "-tf", str(archive)], capture_output=True, check=True)
    names = os.fsdecode(listing.stdout).splitlines()
    assert names == [n + "/" if k == tarfile.DIRTYPE else n for n, k, _, _ in EXPECTED]
    assert listing.stderr == b""


def test_stop_flag_and_the_callers_maps():
    pipeline_info, cache_info = {"filepath": "/nonexistent"}, []
    thread = CacheCompressThread(tarfile_path="/nonexistent/x.tar.gz",
                                 pipeline_info=pipeline_info, cache_info=cache_info)
    assert isinstance(thread, threading.Thread) and not thread.daemon
    assert thread._pipeline_info is pipeline_info and thread._cache_info is cache_info
    assert not thread.is_stopped()
    thread.stop()  # a stop before start has no lasting effect: run clears the flag first
    assert thread.is_stopped()
    thread.start()
    thread.join()
    assert thread.is_stopped()
    assert CacheCompressThread.__doc__ == "Compress cache dir to tar.gz file."
    assert (CacheCompressThread.stop.__doc__, CacheCompressThread.is_stopped.__doc__,
            CacheCompressThread.run.__doc__) == (
        "Stop execution.", "Check if execution is stopped.", "Run thread.")


class StopsTheRun:
    """A path whose reading ends the run with an exception no handler of the work catches."""

    def __fspath__(self):
        raise SystemExit("gone")


def test_a_run_that_ends_unhandled_is_never_reported_as_success(monkeypatch):
    monkeypatch.setattr(threading, "excepthook", lambda args: None)
    thread = CacheCompressThread(tarfile_path=StopsTheRun(), pipeline_info={}, cache_info=[])
    thread.start()
    thread.join()
    assert thread.is_stopped()
    assert thread._error == "The cache packing stopped before it ended."


@pytest.mark.parametrize(
    "cache_info, members, error",
    [
        pytest.param([{"dirpath": "{empty}", "arcname": "component-c2"},
                      {"dirpath": "{missing}", "arcname": "component-c3"},
                      {"dirpath": "{empty}", "arcname": "component-c4"}],
                     ["pipeline.json", "component-c2"],
                     "[Errno 2] No such file or directory: '{missing}'", id="missing folder"),
        pytest.param([{"dirpath": "{data}", "arcname": "component-c1"},
                      {"dirpath": "{missing}", "arcname": "component-c3"}],
                     ["pipeline.json", "component-c1", "component-c1/blob.bin"],
                     "[Errno 2] No such file or directory: '{missing}'",
                     id="missing folder after a file"),
        pytest.param([{"arcname": "component-c3"}], ["pipeline.json"], "KeyError: 'dirpath'",
                     id="map without dirpath"),
        pytest.param([{"dirpath": "{empty}"}], ["pipeline.json", "{empty-member}"], None,
                     id="map without arcname"),
    ],
)
def test_sources_and_their_failures(cache, cache_info, members, error):
    (cache / "data").mkdir()
    (cache / "data" / "blob.bin").write_bytes(bytes(range(256)) * 3 + b"end")  # not whole blocks
    values = {"empty": str(cache / "empty"), "missing": str(cache / "missing"),
              "data": str(cache / "data"), "empty-member": str(cache / "empty").lstrip("/")}
    cache_info = [{k: v.format(**values) for k, v in item.items()} for item in cache_info]
    archive = cache / "out.tar.gz"
    thread = pack(archive, {"filepath": str(cache / "pipeline.json"), "arcname": PIPELINE_JSON},
                  cache_info)
    assert thread._error == (error.format(**values) if error else None)
    # The gzip stream is ended properly, and the tar data holds the members completed before the
    # failure whole, padding included: tarfile and bsdtar read each of them, data and all, and
    # then come to a clean end (a failed archive merely lacks the end-of-archive blocks).
    data = {"pipeline.json": (cache / "pipeline.json").read_bytes(),
            "component-c1/blob.bin": (cache / "data" / "blob.bin").read_bytes()}
    expected = [(name, data.get(name)) for name in (m.format(**values) for m in members)]
    with tarfile.open(archive, "r:gz") as tar:
        assert [(m.name, tar.extractfile(m).read() if m.isfile() else None) for m in tar] == expected
    if shutil.which("bsdtar") is not None:
        listing = subprocess.run(["bsdtar", "-tf", str(archive)], capture_output=True)
        assert (listing.returncode, listing.stderr) == (0, b"")
        assert [n.rstrip("/") for n in os.fsdecode(listing.stdout).splitlines()] == [
            name for name, _ in expected]


def test_an_archive_that_cannot_be_created(tmp_path):
    target = tmp_path / "no-folder" / "out.tar.gz"
    thread = pack(target, {"filepath": __file__, "arcname": PIPELINE_JSON}, [])
    assert thread._error == f"[Errno 2] No such file or directory: '{target}'"
    assert not target.parent.exists()
