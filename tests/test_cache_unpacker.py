"""The unpacking thread on its own: hostile archives, the comparison with the current pipeline,
what the target folder holds after each outcome, hard links and times."""

import errno
import io
import json
import pathlib
import os
import random
import subprocess
import sys
import tarfile
import threading

import pytest

import formatter_doubles
from cache_archives import (HIDDEN, archive, archive_of_folder, cache_archive, damaged_checksum,
                            description, flip_crc, folder, gnu_sparse, gzip_tar, malformed_pax,
                            member, models, pax_sparse, raw_member, snapshot, tar_bytes,
                            two_members, zlib_of_tar)
from zeb_quillo.server.misc import cache_unpacker
from zeb_quillo.server.misc.cache_unpacker import PIPELINE_JSON, CacheDecompressThread
from zeb_quillo_core.common.utils import format_with_black, format_with_isort

INVALID = "Hint: This file is an invalid cache file."
STRUCTURE = "Hint: The pipeline structure has changed."
CODE = "Hint: The component\u2019s code has changed."

PIPELINE = {"a": {"code": "x = 1"}, "b": {"code": "y = x", "parents": ["a"]}}


@pytest.fixture
def place(tmp_path):
    """A cache root with a kernel's target folder beside a folder that must never be touched."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "victim").write_bytes(b"keep")
    target = tmp_path / "pipelines" / "pipeline-k"
    target.parent.mkdir()

    class Place:
        pass

    p = Place()
    p.root, p.outside, p.target = tmp_path, outside, target
    p.before = lambda: snapshot(tmp_path, skip=str(target))
    return p


def unpack(data, target, components=PIPELINE):
    thread = CacheDecompressThread(byte_obj=io.BytesIO(data), cache_dir=str(target),
                                   dag_components=models(components))
    thread.start()
    thread.join()
    assert thread.is_stopped()
    assert cache_unpacker._wait_for_removals(60)  # what it replaced or left staged goes meanwhile
    return thread


def files_in(target):
    return snapshot(target) if os.path.isdir(target) else None


def hostile_cases(outside):
    ok = member(PIPELINE_JSON, description(PIPELINE))
    good = folder("component-a")
    ok_file = member("component-a/f", b"fine")
    return [
        ("absolute name", [ok, good, member(str(outside / "evil"), b"x"), ok_file],
         200, None, {"component-a": "dir", "component-a/f": b"fine"}),
        ("dot-dot name", [ok, member("../../outside/evil", b"x"), member("component-a/../up", b"u")],
         200, None, {"up": b"u"}),
        ("symlink then a file through it",
         [ok, member("component-a/l", kind=tarfile.SYMTYPE, link=str(outside)),
          member("component-a/l/evil", b"x")],
         200, None, {"component-a": "dir", "component-a/l": "dir", "component-a/l/evil": b"x"}),
        ("relative symlink", [ok, member("s", kind=tarfile.SYMTYPE, link="../../outside/victim")],
         200, None, {}),
        ("hard link to outside",
         [ok, member("h", kind=tarfile.LNKTYPE, link="../../outside/victim"),
          member("h2", kind=tarfile.LNKTYPE, link=str(outside / "victim"))],
         200, None, {}),
        ("devices and fifos",
         [ok, member("c", kind=tarfile.CHRTYPE), member("b", kind=tarfile.BLKTYPE),
          member("p", kind=tarfile.FIFOTYPE), ok_file],
         200, None, {"component-a": "dir", "component-a/f": b"fine"}),
        ("duplicate names, the last wins",
         [ok, member("d", b"first"), member("d", b"second"), member("e", b"a file"), folder("e"),
          member("e/in", b"in")],
         200, None, {"d": b"second", "e": "dir", "e/in": b"in"}),
        ("setuid and owner", [ok, member("x", b"x", mode=0o4777)], 200, None, {"x": b"x"}),
        ("pipeline.json as a folder", [ok, folder(PIPELINE_JSON)], 501, INVALID, None),
        ("pipeline.json as a link",
         [member(PIPELINE_JSON, kind=tarfile.SYMTYPE, link=str(outside / "victim"))],
         501, INVALID, None),
        ("no pipeline.json", [good, ok_file], 501, INVALID, None),
    ]


DESCRIBED = raw_member(PIPELINE_JSON, description(PIPELINE))  # uncompressed, for gzip_tar

HAND_MADE = {
    "not gzip": lambda: b"just some text, not an archive",
    "plain tar": lambda: tar_bytes([member(PIPELINE_JSON, description(PIPELINE))]),
    "zlib, not gzip": lambda: zlib_of_tar([member(PIPELINE_JSON, description(PIPELINE))]),
    "gzip of no tar": lambda: __import__("gzip").compress(b"{}" * 1000),
    "empty file": lambda: b"",
    "truncated": lambda: cache_archive(PIPELINE, [member("f", os.urandom(50000))])[:-100],
    "flipped CRC": lambda: flip_crc(cache_archive(PIPELINE)),
    # Every header must read cleanly: one that libarchive would skip or read with a warning makes
    # the archive invalid, so nothing behind it is taken for a member.
    "damaged header checksum, a member hidden in its data": lambda: gzip_tar(
        DESCRIBED, damaged_checksum("component-a/f", HIDDEN)),
    "a pax header read with a warning": lambda: gzip_tar(
        DESCRIBED, malformed_pax("component-a/w", b"w")),
    # Sparse members are refused: the export never writes one, and a few stored bytes could
    # stand for a file of any size.
    "GNU sparse member": lambda: gzip_tar(
        DESCRIBED, gnu_sparse("component-a/s", b"e", 8 << 30)),
    "pax sparse member": lambda: gzip_tar(
        DESCRIBED, pax_sparse("component-a/s", b"e", 1 << 40)),
    # The reader stops a bounded way after the end of the tar data.
    "zeros far past the end of the archive": lambda: gzip_tar(
        DESCRIBED, tail=40 << 20),
}


@pytest.mark.parametrize("case", range(len(hostile_cases(pathlib.Path("/x")))),
                         ids=[c[0] for c in hostile_cases(pathlib.Path("/x"))])
def test_hostile_archive_writes_nothing_outside_the_target(place, case):
    _, members, status, text, expected = hostile_cases(place.outside)[case]
    before = place.before()
    thread = unpack(archive(members), place.target)
    assert (thread.status_code, thread.err_msg) == (status, text)
    assert place.before() == before
    if expected is not None:
        assert files_in(place.target) == expected
        for path in expected:
            mode = os.lstat(place.target / path).st_mode
            assert not mode & 0o7000, path
    else:
        assert not place.target.exists()


@pytest.mark.parametrize("make", HAND_MADE.values(), ids=HAND_MADE.keys())
def test_unreadable_upload_is_invalid_and_writes_nothing(place, make):
    before = place.before()
    thread = unpack(make(), place.target)
    assert (thread.status_code, thread.err_msg) == (501, INVALID)
    assert place.before() == before
    assert not place.target.exists()


def test_two_gzip_members_read_as_one_stream(place):
    members = [member(PIPELINE_JSON, description(PIPELINE)), folder("component-a"),
               member("component-a/f", os.urandom(30000))]
    thread = unpack(two_members(members), place.target)
    assert thread.status_code == 200
    assert (place.target / "component-a" / "f").read_bytes() == members[2][1]


def test_links_planted_in_the_target_are_not_followed(place):
    place.target.mkdir(parents=True)
    os.symlink(place.outside, place.target / "component-a")
    os.symlink(place.outside / "victim", place.target / PIPELINE_JSON)
    before = place.before()
    data = cache_archive(PIPELINE, [folder("component-a"), member("component-a/victim", b"new")])
    thread = unpack(data, place.target)
    assert thread.status_code == 200, thread.err_msg
    assert place.before() == before
    assert files_in(place.target) == {"component-a": "dir", "component-a/victim": b"new"}


@pytest.fixture
def old_cache(place):
    (place.target / "component-a").mkdir(parents=True)
    (place.target / "component-a" / "old.bin").write_bytes(b"old cache")
    return place


# Run in a process of its own: files larger than 64 KiB cannot be written there, so a valid
# archive fails while its component folders are written (EFBIG, SIGXFSZ ignored).
SMALL_FILES = ("signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
               "resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 16, 1 << 16))\n")


def unpack_in_child(data, target, prelude="", env=None):
    """Unpacks `data` into `target` in a Python process of its own, after the statements
    `prelude`; the thread's status and ascii() of its text, and the names (as bytes) in the
    target's "component-a", or None where there is no such folder."""
    upload = target.parent.parent / "upload.tar.gz"
    upload.write_bytes(data)
    script = (
        "import os, resource, signal, sys\n"
        "sys.path.insert(0, %r)\n"
        "from test_cache_unpacker import unpack\n"
        "%s"
        "t = unpack(open(sys.argv[1], 'rb').read(), sys.argv[2])\n"
        "from zeb_quillo.server.misc.cache_unpacker import _wait_for_removals\n"
        "_wait_for_removals()\n"
        "print(int(t.status_code), ascii(t.err_msg))\n"
        "folder = os.fsencode(os.path.join(sys.argv[2], 'component-a'))\n"
        "print(sorted(os.listdir(folder)) if os.path.isdir(folder) else None)\n"
    ) % (os.path.dirname(__file__), prelude)
    out = subprocess.run([sys.executable, "-c", script, str(upload), str(target)],
                         env=env, capture_output=True, text=True, cwd=os.path.dirname(__file__),
                         check=True).stdout.splitlines()
    upload.unlink()
    status, text = out[0].split(" ", 1)
    return int(status), text, out[1]


def too_large_to_write(name):
    """The text of the failure to write the member `name` where files are held to 64 KiB."""
    return str(OSError(errno.EFBIG, os.strerror(errno.EFBIG), name))


@pytest.mark.parametrize("damage", ["truncated", "flipped CRC", "file-system failure"])
def test_old_cache_survives_a_failed_import(old_cache, damage):
    data = cache_archive(PIPELINE, [folder("component-a"),
                                    member("component-a/new.bin", os.urandom(100000))])
    if damage == "file-system failure":
        outcome = unpack_in_child(data, old_cache.target, SMALL_FILES)[:2]
        assert outcome == (500, ascii(too_large_to_write("component-a/new.bin")))
    else:
        data = data[: len(data) // 2] if damage == "truncated" else flip_crc(data)
        thread = unpack(data, old_cache.target)
        assert (thread.status_code, thread.err_msg) == (501, INVALID)
    # Nothing is written where the extraction fails: the old cache stays as it was, without the
    # archive's description, and the staging folder goes.
    assert files_in(old_cache.target) == {"component-a": "dir", "component-a/old.bin": b"old cache"}
    assert cache_unpacker._wait_for_removals(60)
    assert sorted(os.listdir(old_cache.target.parent)) == ["pipeline-k"]


@pytest.mark.parametrize("name", ["big.bin", "it's-big.bin", "\udcff" * 20],
                         ids=["plain", "quote", "not UTF-8"])
def test_file_system_failure_names_the_member_as_python_does(place, name):
    # The file cannot be written whole; the thread still ends, and its text is Python's own for
    # the OSError (repr() of the name, its undecodable bytes as os.fsdecode gives them).
    member_name = "component-a/" + name
    data = cache_archive(PIPELINE, [member(member_name, bytes(100000))])
    assert unpack_in_child(data, place.target, SMALL_FILES)[:2] == (
        500, ascii(too_large_to_write(member_name)))


def test_success_replaces_the_old_cache_and_leaves_no_pipeline_json(old_cache):
    data = cache_archive(PIPELINE, [folder("component-b"), member("component-b/new.bin", b"n"),
                                    folder("component-z"), member("component-z/other", b"z")])
    thread = unpack(data, old_cache.target)
    assert (thread.status_code, thread.err_msg) == (200, None)
    assert files_in(old_cache.target) == {"component-b": "dir", "component-b/new.bin": b"n",
                                          "component-z": "dir", "component-z/other": b"z"}
    assert thread.unpacked_size == 2
    assert cache_unpacker._wait_for_removals(60)  # the old cache goes in the background
    assert sorted(os.listdir(old_cache.target.parent)) == ["pipeline-k"]


def test_hard_links_and_times_restored_from_a_tarfile_archive(tmp_path):
    src = tmp_path / "src" / "component-a"
    (src / "sub").mkdir(parents=True)
    (src / "data.bin").write_bytes(os.urandom(5000))
    os.link(src / "data.bin", src / "sub" / "second-name.bin")
    (src / "sub" / "note.txt").write_text("n")
    times = {"data.bin": 1_500_000_000.25, "sub/note.txt": 1_400_000_000.5,
             "sub": 1_300_000_000.0, ".": 1_200_000_000.0}
    for rel, t in times.items():
        os.utime(src / rel, (t, t))
    data = archive_of_folder(description(PIPELINE), {"component-a": str(src)})
    with tarfile.open(fileobj=io.BytesIO(data)) as tf:
        assert any(m.islnk() for m in tf.getmembers()), "tarfile wrote no hard-link member"

    target = tmp_path / "pipelines" / "pipeline-k"
    target.parent.mkdir()
    thread = unpack(data, target)
    assert thread.status_code == 200, thread.err_msg
    out = target / "component-a"
    assert (out / "sub" / "second-name.bin").read_bytes() == (src / "data.bin").read_bytes()
    assert os.stat(out / "data.bin").st_ino == os.stat(out / "sub" / "second-name.bin").st_ino
    for rel, t in times.items():
        assert os.stat(out / rel).st_mtime == pytest.approx(t, abs=1e-6), rel


# ---- the comparison -----------------------------------------------------------------------------

def entry(code="x = 1", parents=()):
    return {"code": code, "parents": list(parents)}


COMPARISONS = [
    # (id, archived description, current pipeline, status, text)
    ("same", PIPELINE, PIPELINE, 200, None),
    ("no shared component", {"z": entry()}, PIPELINE, 400, STRUCTURE),
    ("an empty description", {}, PIPELINE, 400, STRUCTURE),
    ("other parents", {"b": entry("y = x", ["z"])}, PIPELINE, 400, STRUCTURE),
    ("parents in another order, repeated",
     {"c": entry("", ["a", "b", "a"])}, {"c": entry("", ["b", "a"])}, 200, None),
    ("other code", {"a": entry("x = 2")}, PIPELINE, 400, CODE),
    ("formatting only",
     {"a": entry("import sys\nimport os\nx=[1,2]\n")},
     {"a": entry("import os\nimport sys\n\nx = [1, 2]")}, 200, None),
    ("a magic cell, unchanged",
     {"a": entry("%pip install pandas\n!ls")}, {"a": entry("%pip install pandas\n!ls")}, 200, None),
    ("a magic cell, changed",
     {"a": entry("%pip install pandas")}, {"a": entry("%pip install numpy")}, 400, CODE),
    ("other parents, then other code",
     {"b": entry("y = x", ["z"]), "a": entry("x = 2")}, PIPELINE, 400, CODE),
    ("other code, then other parents",
     {"a": entry("x = 2"), "b": entry("y = x", ["z"])}, PIPELINE, 400, STRUCTURE),
    ("both in one component", {"b": entry("y = 2", [])}, PIPELINE, 400, CODE),
    ("components only one side has are not compared",
     {"a": entry("x = 1"), "new": entry("anything", ["ghost"])}, PIPELINE, 200, None),
]


@pytest.mark.parametrize("archived, current, status, text",
                         [c[1:] for c in COMPARISONS], ids=[c[0] for c in COMPARISONS])
def test_comparison_with_the_current_pipeline(place, archived, current, status, text):
    place.target.mkdir(parents=True)
    (place.target / "old").write_bytes(b"old")
    data = cache_archive(archived, [folder("component-a"), member("component-a/f", b"f")])
    thread = unpack(data, place.target, current)
    assert (thread.status_code, thread.err_msg) == (status, text)
    if status == 400:  # former contents plus the archive's description
        assert files_in(place.target) == {"old": b"old", PIPELINE_JSON: description(archived)}
    else:
        assert files_in(place.target) == {"component-a": "dir", "component-a/f": b"f"}


BAD_DESCRIPTIONS = [
    ("no code in a shared entry", b'{"a": {"parent_ids": []}}', 501, INVALID),
    ("no parents in a shared entry", b'{"a": {"component_cell_code": "x = 1"}}', 501, INVALID),
    ("a broken entry of a component the pipeline lacks",
     b'{"a": {"parent_ids": [], "component_cell_code": "x = 1"}, "q": {}}', 200, None),
    ("not JSON", b"{not json", 500, "Expecting property name enclosed in double quotes: "
                                    "line 1 column 2 (char 1)"),
    ("a JSON list", b"[1, 2]", 500, "pipeline.json must hold a JSON object, not list"),
    ("not UTF-8", b'{"a": "\xff"}', 500, None),
]


@pytest.mark.parametrize("raw, status, text", [c[1:] for c in BAD_DESCRIPTIONS],
                         ids=[c[0] for c in BAD_DESCRIPTIONS])
def test_description_that_cannot_be_compared(place, raw, status, text):
    thread = unpack(archive([member(PIPELINE_JSON, raw)]), place.target, {"a": entry()})
    assert thread.status_code == status
    if text is not None:
        assert thread.err_msg == text
    else:
        assert thread.err_msg if status != 200 else thread.err_msg is None
    if status != 200:  # the description stays where the comparison read it
        assert (place.target / PIPELINE_JSON).read_bytes() == raw


# The archived code of "a" differs from the current only in formatting: the formatters run.
REFORMATTED = {**PIPELINE, "a": {"code": "x=1"}}


@pytest.mark.parametrize("formatter, text", [
    (formatter_doubles.broken, "formatter broke"),
    (formatter_doubles.unwordable, "Unwordable"),  # its text cannot be made: its class names it
])
def test_formatter_failure_is_a_500_and_formatters_are_looked_up_at_each_call(
        place, monkeypatch, formatter, text):
    monkeypatch.setattr(cache_unpacker, "format_with_black", formatter)
    thread = unpack(cache_archive(REFORMATTED), place.target)
    assert (thread.status_code, thread.err_msg) == (500, text)


def test_thread_stops_even_when_its_failure_cannot_be_worded(place, monkeypatch):
    # A handler polls is_stopped until the run has ended: however the run ends, it must say so.
    def compare(self, quillo_pipeline, cached_pipeline):
        raise formatter_doubles.Unwordable()

    raised = []
    monkeypatch.setattr(CacheDecompressThread, "_compare_pipeline_for_import", compare)
    monkeypatch.setattr(threading, "excepthook", lambda args: raised.append(args.exc_type))
    thread = unpack(cache_archive(REFORMATTED), place.target)  # checks is_stopped
    # Reported with the words of what failed when its text was made; nothing escapes the thread.
    assert (thread.status_code, thread.err_msg) == (500, "no words")
    assert raised == []


@pytest.mark.parametrize("formatter, status", [
    (formatter_doubles.hog, 400),  # out of memory: compared as it is, as past the time limit
    (formatter_doubles.noisy, 200),  # what a formatter prints never mixes with the answers
])
def test_formatting_process_limits_and_output(place, monkeypatch, formatter, status):
    monkeypatch.setattr(cache_unpacker, "format_with_black", formatter)
    thread = unpack(cache_archive({**PIPELINE, "a": {"code": "x =  1"}}), place.target)
    assert (thread.status_code, thread.err_msg) == (status, CODE if status == 400 else None)


PROCESS_FAILURES = {
    "a formatter ends the process": (
        lambda mp: mp.setattr(cache_unpacker, "format_with_black", formatter_doubles.exits),
        "ended before it had compared every cell (exit status 3)."),
    "the process crashes": (
        lambda mp: mp.setattr(cache_unpacker, "format_with_black", formatter_doubles.crashes),
        "ended before it had compared every cell (killed by signal 11, SIGSEGV)."),
    "the interpreter is no Python": (
        lambda mp: mp.setattr(sys, "executable", "/bin/false"),
        "ended before it had compared every cell (exit status 1)."),
    "no interpreter there": (
        lambda mp: mp.setattr(sys, "executable", "/nonexistent/python3"),
        "could not start: [Errno 2] No such file or directory: '/nonexistent/python3'"),
}


@pytest.mark.parametrize("setup, says", PROCESS_FAILURES.values(), ids=PROCESS_FAILURES.keys())
def test_a_formatting_process_that_cannot_answer_fails_the_import(place, monkeypatch, setup, says):
    # Only the time and the memory limit compare unanswered cells as they are: a process that
    # ends otherwise is a failure, never a mismatch. The old cache stays; the description goes in
    # as for any failure of the comparison.
    place.target.mkdir(parents=True)
    (place.target / "old").write_bytes(b"old")
    setup(monkeypatch)
    archived = {**PIPELINE, "a": {"code": "x =  1"}}
    thread = unpack(cache_archive(archived, [folder("component-a")]), place.target)
    assert (thread.status_code, thread.err_msg) == (500, "The code formatting process " + says)
    assert files_in(place.target) == {"old": b"old", PIPELINE_JSON: description(archived)}


def entry_text(code=None, parents=None):
    """The JSON text of one entry of a description, with only the keys given."""
    fields = {}
    if parents is not None:
        fields["parent_ids"] = parents
    if code is not None:
        fields["component_cell_code"] = code
    return json.dumps(fields)


ORDER = {
    # A's formatting fails before B's entry, which lacks its parents, is reached.
    "a formatter's error, then a missing key": (
        '{"a": %s, "b": %s}' % (entry_text("x =  1", []), entry_text("y = x")),
        formatter_doubles.broken, 500, "formatter broke"),
    "a missing key, then a formatter's error": (
        '{"b": %s, "a": %s}' % (entry_text("y = x"), entry_text("x =  1", [])),
        formatter_doubles.broken, 501, INVALID),
    "a formatted cell, then code that is no text": (
        '{"a": %s, "b": %s}' % (entry_text("x =  1", []), entry_text(7, ["a"])),
        formatter_doubles.drop_blanks, 500, "The cached code of component 'b' is not text but int."),
    "a process that ends, then a missing key": (
        '{"a": %s, "b": %s}' % (entry_text("x =  1", []), entry_text("y = x")),
        formatter_doubles.exits, 500,
        "The code formatting process ended before it had compared every cell (exit status 3)."),
    "a mismatch, then a missing key": (
        '{"a": %s, "b": %s}' % (entry_text("x = 2", []), entry_text("y = x")),
        formatter_doubles.drop_blanks, 501, INVALID),
}


@pytest.mark.parametrize("raw, black, status, text", ORDER.values(), ids=ORDER.keys())
def test_the_comparison_ends_at_the_first_failure_in_the_order_of_the_description(
        place, monkeypatch, raw, black, status, text):
    # One formatting process serves the whole comparison, yet the outcome is the one of the
    # first failure in the order of "pipeline.json".
    monkeypatch.setattr(cache_unpacker, "format_with_black", black)
    thread = unpack(archive([member(PIPELINE_JSON, raw.encode())]), place.target)
    assert (thread.status_code, thread.err_msg) == (status, text)


# ---- reading the description ----------------------------------------------------------------------

PARENTS = {
    # (archived "parent_ids" as JSON, current parents' ids, status, text)
    "text ids, repeated": ('["a", "a"]', ["a"], 200, None),
    "escaped text": ('["\\u0061"]', ["a"], 200, None),
    "a lone surrogate": ('["\\ud800"]', ["\ud800"], 200, None),
    "a pair of surrogates": ('["\\ud83d\\ude00"]', ["\U0001f600"], 200, None),
    "a text is a set of characters": ('"ab"', ["b", "a"], 200, None),
    "a text that is one id": ('"ab"', ["ab"], 400, STRUCTURE),
    "an object is a set of keys": ('{"a": 1, "b": [2]}', ["a", "b"], 200, None),
    "a number is no text": ('[1]', ["1"], 400, STRUCTURE),
    "one missing": ('["a"]', ["a", "b"], 400, STRUCTURE),
    "one more": ('["a", "b"]', ["a"], 400, STRUCTURE),
    "numbers compared as Python does": ('[1.0, true]', [1], 200, None),
    "a list cannot be hashed": ('["a", ["a"]]', ["a"], 500, "unhashable type: 'list'"),
    "nor an object": ('[{}, []]', ["a"], 500, "unhashable type: 'dict'"),
    "a number cannot be iterated": ('5', ["a"], 500, "'int' object is not iterable"),
    "nor null": ('null', ["a"], 500, "'NoneType' object is not iterable"),
}


@pytest.mark.parametrize("archived, current, status, text", PARENTS.values(), ids=PARENTS.keys())
def test_parents_are_compared_as_sets_the_way_python_compares_them(place, archived, current,
                                                                   status, text):
    raw = '{"c": {"parent_ids": %s, "component_cell_code": "z = 1"}}' % archived
    thread = unpack(archive([member(PIPELINE_JSON, raw.encode())]), place.target,
                    {"c": {"code": "z = 1", "parents": current}})
    assert (thread.status_code, thread.err_msg) == (status, text)


def reference(raw, identifiers):
    """What the comparison reads of a description, the plain way: Python's json, then the values
    of the shared entries (lists and objects among them as the empty values of their types)."""
    try:
        value = json.loads(raw.decode("utf-8"))
    except (ValueError, RecursionError) as e:
        return (UnicodeDecodeError if isinstance(e, UnicodeDecodeError) else
                RecursionError if isinstance(e, RecursionError) else ValueError), str(e)
    if not isinstance(value, dict):
        return TypeError, "pipeline.json must hold a JSON object, not " + type(value).__name__
    shallow = lambda v: type(v)() if isinstance(v, (list, dict)) else v
    picked = {}
    for key, entry in value.items():
        if key not in identifiers:
            continue
        if not isinstance(entry, dict):
            # Only its type is ever seen: a lookup in it fails as it would in the value itself.
            picked[key] = entry if entry is None or isinstance(entry, bool) else type(entry)()
            continue
        fields = {}
        if "parent_ids" in entry:
            ids = entry["parent_ids"]
            fields["parent_ids"] = ([shallow(e) for e in ids] if isinstance(ids, (list, dict, str))
                                    else ids)  # what iterating it gives
        if "component_cell_code" in entry:
            fields["component_cell_code"] = shallow(entry["component_cell_code"])
        picked[key] = fields
    return repr(picked)


def ours(raw, identifiers):
    try:
        picked = cache_unpacker._read_description(raw, list(identifiers))
    except (ValueError, RecursionError, TypeError) as e:
        return (UnicodeDecodeError if isinstance(e, UnicodeDecodeError) else
                RecursionError if isinstance(e, RecursionError) else
                TypeError if isinstance(e, TypeError) else ValueError), str(e)
    for fields in picked.values():
        if isinstance(fields, dict) and isinstance(fields.get("parent_ids"),
                                                   cache_unpacker._ArchivedIds):
            fields["parent_ids"] = list(fields["parent_ids"])
    return repr(picked)


IDS = ["a", "b", "\u00e9", "\ud800", "k\"q"]

DESCRIPTIONS = [
    b'{"a": {"parent_ids": ["b"], "component_cell_code": "x = 1"}, "z": [1, 2]}',
    b'{"a": 1, "a": {"parent_ids": "ab"}, "b": [], "a": {"component_cell_code": null}}',
    b'{"\\u0061": {"component_cell_code": "\\ud83d\\ude00 \\ud800 \\n"}}',
    b'{"b": {"parent_ids": {"a": 1, "b": [2], "a": 3}, "component_cell_code": [1]}}',
    b'{"a": {"parent_ids": [NaN, -Infinity, 1e999, -0.0, 12345678901234567890]}}',
    b'{"\xc3\xa9": {"parent_ids": ["\xc3\xa9"]}, "\\ud800": "", "k\\"q": true}',
    b' \r\n\t{"a": {}} \n',
    b"[1, 2]", b"7", b"null", b'"text"', b"", b"   ", b"{", b'{"a": 1,}', b"[1,]", b'{"a" 1}',
    b'{"a": 1 "b": 2}', b'{"a": tru}', b'{"a": 01}', b'{"a": 1.}', b'{"a": "\\x"}',
    b'{"a": "\\u12G4"}', b'{"a": "unterminated}', b'{"a": "ctrl\x01"}', b"\xef\xbb\xbf{}",
    b'{"a": "\xff"}', b'{"a": "\xe2\x82"}', b'{"a": "\xed\xa0\x80"}', b'{} x',
    b'{"a": ' + b"[" * 100_000 + b"]" * 100_000 + b"}",
    b'{"a": ' + b"[" * 50 + b"]" * 50 + b"}",
    b'{"a": {"parent_ids": [' + b"9" * 5000 + b"]}}",
    b'{"z": ' + b"9" * 5000 + b"}",
]


@pytest.mark.parametrize("raw", DESCRIPTIONS, ids=lambda raw: ascii(raw[:40]))
def test_the_description_reads_as_pythons_json_reads_it(raw):
    assert ours(raw, IDS) == reference(raw, IDS)


def random_value(rng, depth=0):
    kind = rng.randrange(9 if depth < 4 else 6)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.choice([0, -1, 7, 10**20, 1.5, -2.5e-7, 1e300, float("nan"), float("inf")])
    if kind in (2, 3, 4, 5):
        return "".join(rng.choice(["a", "b", "\u00e9", "\ud800", "\udc00", "\U0001f600", '"',
                                   "\\", "\n", "\x01", " ", "k"]) for _ in range(rng.randrange(6)))
    if kind in (6, 7):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {rng.choice(IDS + ["x", "parent_ids", "component_cell_code"]): random_value(rng, depth + 1)
            for _ in range(rng.randrange(4))}


def random_description(rng):
    entries = []
    for _ in range(rng.randrange(5)):
        key = rng.choice(IDS + ["other"])
        if rng.random() < 0.7:
            value = {"parent_ids": random_value(rng, 1), "component_cell_code": random_value(rng, 1)}
            for drop in ("parent_ids", "component_cell_code"):
                if rng.random() < 0.2:
                    del value[drop]
        else:
            value = random_value(rng, 1)
        entries.append(json.dumps(key) + rng.choice([":", " : "]) + json.dumps(value))
    return ("{" + ", ".join(entries) + "}").encode()


def mutated(rng, raw):
    at = rng.randrange(len(raw) + 1)
    pick = rng.choice([b'"', b"\\", b"{", b"}", b"[", b"]", b",", b":", b"u", b"0", b"e", b"-",
                       b" ", b"\x00", b"\xff", b"\xe2", b"\xed\xa0", b"N", b"I", b"t"])
    how = rng.randrange(3)
    if how == 0:
        return raw[:at] + pick + raw[at:]
    if how == 1:
        return raw[:at] + raw[at + 1:]
    return raw[:at] + pick + raw[at + 1:]


def test_random_descriptions_and_their_mutations_read_as_pythons_json_reads_them():
    rng = random.Random(20261215)
    for _ in range(1500):
        raw = random_description(rng)
        assert ours(raw, IDS) == reference(raw, IDS), raw
        for _ in range(3):
            bad = mutated(rng, raw)
            assert ours(bad, IDS) == reference(bad, IDS), bad


def test_the_description_gives_the_hash_of_every_key_once():
    # Every key of the description, shared or not, unescaped: the same key written two ways is
    # one hash; whatever Python's reading refuses gives none.
    rng = random.Random(4103)
    many = ", ".join('"k%d": %d' % (i, i) for i in range(20_000))
    repeated = ", ".join('"%s": 0' % rng.choice("abc") for _ in range(50_000))
    raws = DESCRIPTIONS + [random_description(rng) for _ in range(300)] + [
        b'{"\\u00e9": 1, "\xc3\xa9": 2, "\\ud800": 3, "\\ud83d\\ude00": 4, "": 5}',
        ("{%s}" % many).encode(), ("{%s, %s}" % (many, repeated)).encode()]
    for raw in raws:
        try:
            value = json.loads(raw.decode("utf-8"))
        except (ValueError, RecursionError):
            continue
        if isinstance(value, dict):
            expected = sorted({cache_unpacker._description_key_hash(key) for key in value})
            assert cache_unpacker._description_key_hashes(raw) == expected, raw[:80]


def test_keys_that_differ_anywhere_hash_apart():
    # Keys a byte apart at every place, of every length up to a few blocks of the hash, and many
    # keys alike but for a counter.
    keys = {"c%06d" % i for i in range(100_000)}
    for length in range(50):
        keys.add("a" * length)
        keys.add("\0" * length)
        keys.update("a" * at + "b" + "a" * (length - at - 1) for at in range(length))
    keys.update(["\ud800", "\udfff", "\U0001f600", "\u00e9", "e\u0301"])
    assert len({cache_unpacker._description_key_hash(key) for key in keys}) == len(keys)


# Six hundred cells that differ only in blanks: formatting them spends what one import may format.
SPENDING = {"c%04d" % i: {"code": "v=%d" % i} for i in range(600)}


@pytest.mark.parametrize("code, kind", [(1, "int"), (None, "NoneType"), (["x = 1"], "list")])
@pytest.mark.parametrize("before", [{}, SPENDING], ids=["nothing formatted", "budget spent"])
def test_cell_code_that_is_not_text_fails_alike_whatever_came_before(place, monkeypatch, code,
                                                                     kind, before):
    monkeypatch.setattr(cache_unpacker, "format_with_isort", formatter_doubles.drop_blanks)
    monkeypatch.setattr(cache_unpacker, "format_with_black", formatter_doubles.drop_blanks)
    current = {**before, **PIPELINE}
    archived = {**{k: {"code": v["code"].replace("=", " = ")} for k, v in before.items()},
                **PIPELINE, "a": {"code": code}}
    thread = unpack(cache_archive(archived), place.target, current)
    assert (thread.status_code, thread.err_msg) == (
        500, "The cached code of component 'a' is not text but %s." % kind)


def staged_beside(target):
    """The names of the staging folders beside `target`."""
    return sorted(n for n in os.listdir(target.parent) if n.startswith("." + target.name + "."))


TURNS = {
    # An archive that fits: extracted into its staging folder, put in place at the turn.
    "fits, allowed": (PIPELINE, "allow", 200, {"component-a": "dir", "component-a/f": b"new"}),
    "fits, cancelled": (PIPELINE, "cancel", 500, None),
    # One that does not: its description goes into the cache folder at the turn.
    "does not fit, allowed": ({"a": {"code": "x = 2"}}, "allow", 400,
                              {"old": b"old", PIPELINE_JSON: None}),
    "does not fit, cancelled": ({"a": {"code": "x = 2"}}, "cancel", 500, {"old": b"old"}),
}


@pytest.mark.parametrize("archived, turn, status, after", TURNS.values(), ids=TURNS.keys())
def test_nothing_changes_in_the_cache_folder_before_the_turn(place, archived, turn, status, after):
    # Held by a handler, the thread stages everything it will write and waits: the cache folder
    # is as it was until the turn, which only renames what was staged into place.
    if after is None or "old" in after:
        place.target.mkdir(parents=True)
        (place.target / "old").write_bytes(b"old")
    before = files_in(place.target)
    data = cache_archive(archived, [folder("component-a"), member("component-a/f", b"new")])
    thread = CacheDecompressThread(byte_obj=io.BytesIO(data), cache_dir=str(place.target),
                                   dag_components=models(PIPELINE))
    thread._hold_writing()
    thread.start()
    while not thread._waits_to_write:
        assert thread.is_alive()
        thread.join(0.01)
    assert not thread.is_stopped()
    assert files_in(place.target) == before
    assert len(staged_beside(place.target)) == 1
    getattr(thread, "_" + turn + "_writing")()
    thread.join()
    assert not thread._waits_to_write
    assert thread.status_code == status
    if turn == "cancel":
        assert thread.err_msg == ("The cache import was cancelled before anything of the archive "
                                  "was written.")
        assert files_in(place.target) == before
    else:
        expected = {k: description(archived) if v is None else v for k, v in after.items()}
        assert files_in(place.target) == expected
    assert cache_unpacker._wait_for_removals(60)
    assert staged_beside(place.target) == []


def test_a_thread_waiting_for_its_turn_lets_the_process_end(tmp_path):
    """A server that shuts down while an import waits to write ends; nothing is written."""
    (tmp_path / "upload.tar.gz").write_bytes(
        cache_archive(PIPELINE, [folder("component-a"), member("component-a/f", b"new")]))
    script = (
        "import io, sys\n"
        "sys.path.insert(0, %r)\n"
        "from cache_archives import models\n"
        "from zeb_quillo.server.misc.cache_unpacker import CacheDecompressThread\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "t = CacheDecompressThread(byte_obj=io.BytesIO(data), cache_dir=sys.argv[2],\n"
        "                          dag_components=models(%r))\n"
        "t._hold_writing()\n"
        "t.start()\n"
        "while not t._waits_to_write:\n"
        "    t.join(0.01)\n"
        "print('waiting', flush=True)\n"
    ) % (os.path.dirname(__file__), PIPELINE)
    target = tmp_path / "target"
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "upload.tar.gz"),
                           str(target)], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "waiting\n")
    assert not target.exists()


class StopsTheRun:
    """An upload whose reading ends the run with an exception no handler of the work catches."""

    def getvalue(self):
        raise SystemExit("gone")

    tell = getvalue


def test_a_run_that_ends_unhandled_is_never_reported_as_success(place, monkeypatch):
    monkeypatch.setattr(threading, "excepthook", lambda args: None)
    thread = CacheDecompressThread(byte_obj=StopsTheRun(), cache_dir=str(place.target),
                                   dag_components=models(PIPELINE))
    thread.start()
    thread.join()
    assert thread.is_stopped()
    assert thread.status_code == 500


@pytest.mark.parametrize("formatter, code, expected", [
    (format_with_isort, "import sys\nimport os\n", "import os\nimport sys\n"),
    (format_with_black, "x=[1,2]", "x = [1, 2]\n"),
    (format_with_black, "%pip install pandas\nx=1", "%pip install pandas\nx=1"),
    (format_with_black, "!ls -l", "!ls -l"),
    (format_with_black, "def f(:", "def f(:"),
    (format_with_isort, "# isort: skip_file\nimport sys\nimport os\n",
     "# isort: skip_file\nimport sys\nimport os\n"),
])
def test_formatters_normalise_and_pass_through_what_they_cannot_parse(formatter, code, expected):
    assert formatter(code) == expected
    assert formatter(code=code) == expected


def test_stop_flag_lifecycle(place):
    thread = CacheDecompressThread(byte_obj=io.BytesIO(cache_archive(PIPELINE)),
                                   cache_dir=str(place.target), dag_components=models(PIPELINE))
    assert not thread.is_stopped() and thread.status_code == 200 and thread.err_msg is None
    assert not thread.daemon
    thread.stop()  # undone when the run begins
    assert thread.is_stopped()
    thread.run()
    assert thread.is_stopped() and thread.status_code == 200


def test_non_ascii_names_under_the_c_locale(place):
    """libarchive converts names through the thread's locale; the server may run under LC_ALL=C."""
    data = cache_archive(PIPELINE, [folder("component-a"),
                                    member("component-a/caf\u00e9-\u00fc.bin", b"x")])
    env = {**os.environ, "LC_ALL": "C", "PYTHONCOERCECLOCALE": "0", "PYTHONUTF8": "0"}
    assert unpack_in_child(data, place.target, env=env) == (
        200, "None", repr(["caf\u00e9-\u00fc.bin".encode()]))


@pytest.mark.parametrize("compared", [
    {"a": "not a reading"}, {"a": (True,)}, {"a": [True, ("b",), True, "x = 1"]}, ["a"],
], ids=["text", "short tuple", "list", "not a map"])
def test_the_turns_check_of_a_recording_it_did_not_make(compared):
    # `_compared` is a plain attribute: whatever Python code puts there, the check at the turn
    # reads it safely and refuses (or says why it cannot).
    from zeb_quillo_core.misc.models import ZEBQuilloPipelineModel

    pipeline = ZEBQuilloPipelineModel(identifier="k", graph={"components": [
        {"identifier": "a", "name": "A", "code": "x = 1"}]})
    thread = CacheDecompressThread(byte_obj=io.BytesIO(b""), cache_dir="/nowhere",
                                   dag_components={})
    thread._compared = compared
    if isinstance(compared, dict):
        assert thread._fits_still(pipeline) is False
    else:
        with pytest.raises(TypeError):
            thread._fits_still(pipeline)
