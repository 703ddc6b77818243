"""The dataset change lists, through a real server running the real rsync."""

import json
import os
import shutil
import stat

import pytest
from jupyter_server.utils import url_path_join

from zeb_quillo.server.handlers.delta_scan_api import DataSetDiffBaseHandler, DataSetDiffHandler

RSYNC = shutil.which("rsync")
pytestmark = pytest.mark.skipif(RSYNC is None, reason="rsync is not installed (scripts/install.sh)")

ALL = ("zeb-quillo", "tarmo", "dataset", "diff")
ONE = ALL + ("single",)
STAMP = 1_600_000_000  # one modification time for files meant to be equal on both sides


def write_tree(folder, files):
    """Writes {relative path: content}; a path ending in "/" is a folder."""
    for rel, content in files.items():
        path = folder / rel
        if rel.endswith("/"):
            path.mkdir(parents=True, exist_ok=True)
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content, "utf-8")
        os.utime(path, (STAMP, STAMP))


class Layout:
    """The dataset folders under the server's root folder."""

    def __init__(self, root):
        self.root = root
        self.stored = root / "dataset"
        self.staged = root / "dataset-staged"

    def dataset(self, name, stored, staged=None):
        """A stored copy (and a working copy unless `staged` is None)."""
        (self.stored / name).mkdir(parents=True)
        write_tree(self.stored / name, stored)
        if staged is not None:
            (self.staged / name).mkdir(parents=True)
            write_tree(self.staged / name, staged)


@pytest.fixture
def layout(jp_root_dir):
    return Layout(jp_root_dir)


class RsyncStandIn:
    """A program named rsync first on the program path: records each run's arguments, runs the
    shell lines given to `install`, then the real rsync."""

    def __init__(self, folder, monkeypatch):
        self.bin = folder / "bin"
        self.calls_dir = folder / "calls"
        self.bin.mkdir()
        self.calls_dir.mkdir()
        monkeypatch.setenv("PATH", f"{self.bin}{os.pathsep}{os.environ.get('PATH', '')}")
        self.install()

    def install(self, before=""):
        script = self.bin / "rsync"
        script.write_text(
            "#!/bin/sh\n"
            f'printf "%s\\0" "$@" > "{self.calls_dir}/$$"\n'
            f"{before}\n"
            f'exec "{RSYNC}" "$@"\n')
        script.chmod(script.stat().st_mode | stat.S_IXUSR)

    def calls(self):
        return [p.read_bytes().decode().split("\0")[:-1] for p in self.calls_dir.iterdir()]


@pytest.fixture
def rsync(tmp_path, monkeypatch):
    return RsyncStandIn(tmp_path, monkeypatch)


async def fetch(jp_fetch, path, **params):
    response = await jp_fetch(*path, params=params, raise_error=False)
    if response.code == 200 or response.headers.get("Content-Type") == "application/json":
        assert int(response.headers["Content-Length"]) == len(response.body)
    return response.code, json.loads(response.body) if response.body else None


def by_name(reply):
    return {d["dataset_name"]: d for d in reply["datasets"]}


def changes(entry):
    return sorted((c["status"], c["path"]) for c in entry["changes"])


async def test_every_dataset_against_its_stored_copy(jp_fetch, layout, rsync):
    same = {"same.csv": "1"}
    # "latest" wins over "v1"; only the chosen copy is compared.
    layout.dataset("with latest", {"latest/same.csv": "1", "latest/old.csv": "x",
                                   "latest/edit.csv": "before", "v1/": "", "v10": "", "v9/": ""},
                   {**same, "edit.csv": "after", "new.csv": "n", "new folder/inner.txt": "i",
                    "two  blanks.txt": "b", ".zeb-quillo-logs/log": "l",
                    ".ipynb_checkpoints/c": "c"})
    # Without "latest": "v1", never the highest version.
    layout.dataset("versions", {"v1/same.csv": "1", "v1/gone.csv": "g", "v2/": "", "v4/": "",
                                "v3/extra.csv": "e"}, same)
    # Neither: the stored folder itself, whose extra entries are deleted.
    layout.dataset("bare; $(echo x)", {"same.csv": "1", "notes.txt": "n", "Version/": ""}, same)
    # Not datasets: hidden folders, files, a working copy without a stored copy.
    layout.dataset(".hidden", {}, {"a": "a"})
    (layout.stored / "readme.txt").write_text("not a dataset")
    write_tree(layout.staged / "only staged", {"a": "a"})
    # A link to a folder is a dataset.
    layout.dataset("target", {"same.csv": "1"}, same)
    (layout.stored / "linked").symlink_to(layout.stored / "target")
    write_tree(layout.staged / "linked", {"same.csv": "1", "more.csv": "m"})

    code, reply = await fetch(jp_fetch, ALL)
    assert code == 200
    assert list(reply) == ["datasets"]
    assert all(list(d) == ["dataset_name", "current_version", "changes"] for d in reply["datasets"])
    found = by_name(reply)
    assert sorted(found) == sorted(["with latest", "versions", "bare; $(echo x)", "target",
                                    "linked"])
    assert changes(found["with latest"]) == [
        ("added", "new folder/"), ("added", "new folder/inner.txt"), ("added", "new.csv"),
        ("added", "two blanks.txt"), ("deleted", "old.csv"), ("edited", "edit.csv")]
    assert changes(found["versions"]) == [("deleted", "gone.csv")]
    assert changes(found["bare; $(echo x)"]) == [("deleted", "Version/"), ("deleted", "notes.txt")]
    assert changes(found["target"]) == []
    assert changes(found["linked"]) == [("added", "more.csv")]
    assert {n: d["current_version"] for n, d in found.items()} == {
        "with latest": 10, "versions": 4, "bare; $(echo x)": 0, "target": 0, "linked": 0}

    root = str(layout.root)
    calls = {c[-2]: c for c in rsync.calls()}
    assert calls[f"{root}/dataset-staged/with latest/"] == [
        "-aui", "--dry-run", "--delete", "--exclude=.zeb-quillo-logs",
        "--exclude=.ipynb_checkpoints", f"{root}/dataset-staged/with latest/",
        f"{root}/dataset/with latest//latest/"]
    assert calls[f"{root}/dataset-staged/versions/"][-1] == f"{root}/dataset/versions//v1/"
    assert (calls[f"{root}/dataset-staged/bare; $(echo x)/"][-1]
            == f"{root}/dataset/bare; $(echo x)/")


@pytest.mark.parametrize("setup, expected", [
    pytest.param(lambda layout: None, "missing", id="no dataset folder"),
    pytest.param(lambda layout: layout.stored.mkdir(), [], id="empty dataset folder"),
    pytest.param(lambda layout: (write_tree(layout.stored, {".git/x": "", ".cache/": "",
                                                            "file.csv": ""}),
                                 write_tree(layout.staged, {"staged only/x": ""})),
                 [], id="only hidden folders and files"),
])
async def test_nothing_to_compare_starts_no_rsync(jp_fetch, layout, rsync, setup, expected):
    setup(layout)
    code, reply = await fetch(jp_fetch, ALL)
    if expected == "missing":
        expected_reply = {"message": f"{layout.root}/dataset does not exist."}
    else:
        expected_reply = {"datasets": expected}
    assert (code, reply) == (200, expected_reply)
    assert rsync.calls() == []


async def test_all_runs_start_together(jp_fetch, layout, rsync):
    # Each run waits until every run has started; runs started one after another would stall.
    count = 6
    rsync.install(
        f'i=0; while [ "$(ls "{rsync.calls_dir}" | wc -l)" -lt {count} ]; do\n'
        f'  i=$((i+1)); [ $i -gt 2000 ] && {{ echo "not started together" >&2; exit 99; }}\n'
        "  sleep 0.01\n"
        "done")
    for i in range(count):
        layout.dataset(f"d{i}", {"a": "1"}, {"a": "1"})
    code, reply = await fetch(jp_fetch, ALL)
    assert code == 200, reply
    assert len(reply["datasets"]) == count


async def test_failure_reports_the_first_failed_run_in_finishing_order(jp_fetch, layout, rsync):
    # Finishing order a, b, c whatever the folder order: b waits for a to be reaped, c for b.
    pids = rsync.calls_dir.parent
    rsync.install(
        'name=$(basename "$7")\n'
        f'echo $$ > "{pids}/pid.$name"\n'
        "wait_for() {\n"
        f'  while [ ! -f "{pids}/pid.$1" ]; do sleep 0.01; done\n'
        f'  while kill -0 "$(cat "{pids}/pid.$1")" 2>/dev/null; do sleep 0.01; done\n'
        "  sleep 0.2\n"
        "}\n"
        'case "$name" in b) wait_for a;; c) wait_for b;; esac')
    layout.dataset("a", {"x": "1"}, {"x": "1", "y": "2"})
    layout.dataset("b", {"x": "1"})  # no working copy: rsync fails
    layout.dataset("c", {"x": "1"}, {"x": "1", "z": "3"})

    code, reply = await fetch(jp_fetch, ALL)
    assert code == 500
    assert list(reply) == ["message", "datasets"]
    assert "dataset-staged/b" in reply["message"] and "rsync" in reply["message"]
    assert reply["datasets"] == [{"dataset_name": "a", "current_version": 0,
                                  "changes": [{"path": "y", "status": "added"}]}]
    assert len(rsync.calls()) == 3


class RewritingHandler(DataSetDiffHandler):
    """Reading a run's output, it puts other entries in place of those of the result map that
    its runs filled, as a subclass may."""

    results = None

    @staticmethod
    def _run_rsync(cmd, results, key):
        RewritingHandler.results = results
        DataSetDiffHandler._run_rsync(cmd, results, key)

    @staticmethod
    def _parse_file_changes(file_changes):
        results = RewritingHandler.results
        count = len(results)
        results.clear()
        results.update({f"not a dataset {i}": (False, "not a run") for i in range(count)})
        return DataSetDiffHandler._parse_file_changes(file_changes)


async def test_the_walk_over_the_runs_is_not_steered_by_edits_of_their_map(
        jp_fetch, jp_serverapp, layout, rsync):
    # The reply lists the runs as they finished, whatever reading their output does to the map.
    path = ("zeb-quillo", "test", "rewriting-diff")
    jp_serverapp.web_app.add_handlers(".*$", [(
        url_path_join(jp_serverapp.web_app.settings["base_url"], "/".join(path)),
        RewritingHandler)])
    for name in "abc":
        layout.dataset(name, {"x": "1"}, {"x": "1", f"{name}.csv": name})

    code, reply = await fetch(jp_fetch, path)
    assert code == 200
    assert {name: changes(entry) for name, entry in by_name(reply).items()} == {
        name: [("added", f"{name}.csv")] for name in "abc"}


@pytest.mark.parametrize("path", [ALL, ONE])
async def test_rsync_missing_from_the_program_path(jp_fetch, layout, monkeypatch, path):
    layout.dataset("d", {"x": "1"}, {"x": "1"})
    monkeypatch.setenv("PATH", str(layout.root / "no-programs-here"))
    code, reply = await fetch(jp_fetch, path, dataset_name="d")
    assert code == 500
    assert reply["message"] == "[Errno 2] No such file or directory: 'rsync'"
    if path == ALL:
        assert reply["datasets"] == []


@pytest.mark.parametrize("output, all_code, message_part", [
    # Output that is not UTF-8: the worker stores a failed run instead of dropping the dataset.
    pytest.param(r"printf '>f+++++++++ \377\n'", 500, "can't decode byte 0xff", id="not UTF-8"),
    # A status that cannot be classified is not caught: the host's own reply.
    pytest.param(r"printf 'ab path\n'", 500, None, id="unclassifiable status"),
])
async def test_other_failures_of_a_run(jp_fetch, layout, rsync, output, all_code, message_part):
    rsync.install(f'case "$7" in */bad/) {output}; exit 0;; esac')
    layout.dataset("bad", {"x": "1"}, {"x": "1"})
    layout.dataset("good", {"x": "1"}, {"x": "1"})

    code, reply = await fetch(jp_fetch, ALL)
    assert code == all_code
    if message_part is not None:
        assert message_part in reply["message"]
        assert [d["dataset_name"] for d in reply["datasets"]] in ([], ["good"])
    code, _ = await fetch(jp_fetch, ONE, dataset_name="bad")
    assert code == 500


async def test_one_dataset(jp_fetch, layout, rsync):
    layout.dataset("sales", {"latest/a.csv": "1", "latest/gone.csv": "g", "v1/": "", "v2/": ""},
                   {"a.csv": "22", "b.csv": "b"})
    layout.dataset("other", {"x": "1"}, {"x": "1", "y": "2"})
    code, reply = await fetch(jp_fetch, ONE, dataset_name="  sales  ")
    assert code == 200
    assert list(reply) == ["dataset_name", "current_version", "changes"]
    assert (reply["dataset_name"], reply["current_version"]) == ("sales", 2)
    assert changes(reply) == [("added", "b.csv"), ("deleted", "gone.csv"), ("edited", "a.csv")]
    assert [c[-2] for c in rsync.calls()] == [f"{layout.root}/dataset-staged/sales/"]


async def test_one_dataset_without_working_copy(jp_fetch, layout, rsync):
    layout.dataset("lonely", {"x": "1"})
    code, reply = await fetch(jp_fetch, ONE, dataset_name="lonely")
    assert code == 500
    assert list(reply) == ["message"]
    assert "dataset-staged/lonely" in reply["message"]


@pytest.mark.parametrize("name, shown", [
    ("..", ".."),
    (".", "."),
    ("", ""),
    ("a/b", "a/b"),
    ("/etc", "/etc"),
    ("missing", "missing"),
    # The web framework turns control characters of query arguments into blanks.
    ("a\0b", "a b"),
])
async def test_one_dataset_name_that_names_no_stored_copy(jp_fetch, layout, rsync, name, shown):
    # Each of these exists somewhere, so only the name test keeps rsync from comparing it.
    write_tree(layout.stored, {"a/b/x": "1"})
    write_tree(layout.staged, {"a/b/x": "2", "x": "3"})
    code, reply = await fetch(jp_fetch, ONE, dataset_name=name)
    assert (code, reply) == (200, {"message": f"{layout.root}/dataset/{shown} does not exist."})
    assert rsync.calls() == []


async def test_one_dataset_needs_its_name(jp_fetch, jp_serverapp, jp_runtime_dir, layout, rsync):
    code, _ = await fetch(jp_fetch, ONE)
    assert code == 400
    # The server facts are read first: without them the request fails before the name is read.
    (jp_runtime_dir / f"jpserver-{os.getpid()}.json").unlink()
    code, _ = await fetch(jp_fetch, ONE)
    assert code == 500
    assert rsync.calls() == []


@pytest.mark.parametrize("locale_env", [
    {"LC_ALL": "C"},
    {"LC_ALL": None, "LC_CTYPE": None, "LANG": "C"},
    {"LC_ALL": None, "LC_CTYPE": None, "LANG": None},
    {"LC_ALL": "C.UTF-8"},
], ids=["LC_ALL=C", "LANG=C", "no locale", "UTF-8"])
async def test_non_ascii_names_whatever_the_server_locale(jp_fetch, jp_serverapp, layout,
                                                         monkeypatch, locale_env):
    for key, value in locale_env.items():
        if value is None:
            monkeypatch.delenv(key, raising=False)
        else:
            monkeypatch.setenv(key, value)
    layout.dataset("données", {"même.csv": "1", "vieux ü.csv": "v"},
                   {"même.csv": "1", "café 日本.csv": "c"})
    response = await jp_fetch(*ALL)
    assert b"\\u00e9" in response.body and int(response.headers["Content-Length"]) == len(
        response.body)
    entry = by_name(json.loads(response.body))["données"]
    assert changes(entry) == [("added", "café 日本.csv"), ("deleted", "vieux ü.csv")]
    code, one = await fetch(jp_fetch, ONE, dataset_name="données")
    assert (code, changes(one)) == (200, changes(entry))


def python_parse(text):
    """Rsync's itemised lines read with plain Python string methods."""
    result = []
    for line in text.rstrip("\n").split("\n"):
        fields = line.split()
        if not fields or fields[0].startswith("."):
            continue
        status = ("deleted" if fields[0].startswith("*del")
                  else "added" if fields[0][2] == "+" else "edited")
        result.append({"path": " ".join(fields[1:]), "status": status})
    return result


@pytest.mark.parametrize("text", [
    "", "\n\n", "*deleting   a b\n>f+++++++++ c\n.d..t...... ./\n>f.st...... e\n",
    "\n \n>f+++++++++ x\u00a0y\u2003z\u200bw  end \r\n\n",
    ">f+++++++++ caf\u00e9 \U0001f600\n\u00e9\u00e9+ accent\n",
    ">f+++++++++ lone \udcff surrogate\n",
])
def test_parse_reads_as_python_would(text):
    assert DataSetDiffBaseHandler._parse_file_changes(text) == python_parse(text)


@pytest.mark.parametrize("call, error", [
    (lambda: DataSetDiffBaseHandler._parse_file_changes("ab c\n"), IndexError),
    (lambda: DataSetDiffBaseHandler._parse_file_changes(b">f+++ x"), TypeError),
    (lambda: DataSetDiffBaseHandler._rsync_cmd("/r", "a\0b"), ValueError),
    (lambda: DataSetDiffBaseHandler._current_version("/nonexistent-quillo", "d"),
     FileNotFoundError),
    (lambda: DataSetDiffBaseHandler._run_rsync(["rsync", "a\0"], {}, "k"), ValueError),
])
def test_static_operations_refuse_bad_input(call, error):
    with pytest.raises(error):
        call()


def test_run_rsync_stores_one_entry(tmp_path):
    results = {"earlier": (True, "")}
    DataSetDiffBaseHandler._run_rsync(
        [RSYNC, "-aui", "--dry-run", f"{tmp_path}/missing/", f"{tmp_path}/"], results, "k")
    assert list(results) == ["earlier", "k"]
    ok, text = results["k"]
    assert ok is False and "missing" in text
    DataSetDiffBaseHandler._run_rsync([RSYNC, "--version"], results, "v")
    assert results["v"][0] is True and results["v"][1].startswith("rsync")
