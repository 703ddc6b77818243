"""Dataset change-list benchmark.

Request time of GET /zeb-quillo/tarmo/dataset/diff through a real Jupyter Server, against the
same rsync commands run in parallel by `xargs -0 -P 0` (the floor: nothing but the runs) and a
plain-Python rendition of the handler (threads, subprocess.run, str.split; bench/
py_dataset_diff.py, served by the same server), alternating the three in each round:

- 20 datasets of 5,000 files and 1 dataset of 100,000 files, 10 percent of the files changed
  (a third deleted, a third edited, a third added);
- 1,000 datasets of 10 files, one changed each: one rsync per dataset, all at once, with no cap,
  plus what that costs the server (threads, rsync processes at once, resident memory).

Then the reading of rsync's output alone, native against Python's, and the resident memory each
needs beyond the text (measured in a fresh process each).

    python bench/dataset_diff_bench.py [--rounds N]
"""

import argparse
import gc
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import requests

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from common import JupyterServer, proc_status, reset_peak  # noqa: E402

STAMP = 1_600_000_000
PAYLOAD = b"x" * 64
SCENARIOS = [
    ("20 x 5,000 files", 20, 5000),
    ("1 x 100,000 files", 1, 100_000),
    ("1,000 x 10 files", 1000, 10),
]


def write_file(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)
    os.utime(path, (STAMP, STAMP))


def build(folder, count, files):
    """`count` datasets of `files` files under folder/dataset (in "latest", with versions v1 and
    v2 beside it) and folder/dataset-staged, with one file in ten changed."""
    for d in range(count):
        stored = os.path.join(folder, "dataset", f"data-{d:04}")
        latest = os.path.join(stored, "latest")
        for v in ("v1", "v2"):
            os.makedirs(os.path.join(stored, v))
        for i in range(files):
            sub = os.path.join(latest, f"part-{i // 100:04}")
            if i % 100 == 0:
                os.makedirs(sub)
            write_file(os.path.join(sub, f"file-{i:06}.csv"), PAYLOAD)
        staged = os.path.join(folder, "dataset-staged", f"data-{d:04}")
        os.makedirs(os.path.dirname(staged), exist_ok=True)
        subprocess.run(["cp", "-a", latest, staged], check=True)
        for i in range(0, files, 10):
            path = os.path.join(staged, f"part-{i // 100:04}", f"file-{i:06}.csv")
            kind = (i // 10) % 3
            if kind == 0:
                os.unlink(path)
            elif kind == 1:
                write_file(path, PAYLOAD + b"changed")
            else:
                write_file(path.replace("file-", "new-"), PAYLOAD)


def switch(root, folder):
    """Points the server's dataset folders at one scenario's."""
    for name in ("dataset", "dataset-staged"):
        link = os.path.join(root, name)
        tmp = link + ".new"
        os.symlink(os.path.join(folder, name), tmp)
        os.replace(tmp, link)


class Server(JupyterServer):
    """A Jupyter Server with the extension and the plain-Python rendition, in its own process."""

    def __init__(self, workdir, root):
        super().__init__(workdir, extensions=["py_dataset_diff"], root=root)
        self.session = requests.Session()
        self.session.headers.update(self.headers)

    def get(self, path):
        start = time.perf_counter()
        response = self.session.get(self.url(path), timeout=600)
        elapsed = (time.perf_counter() - start) * 1000
        return elapsed, response


def commands(root):
    from zeb_quillo.server.handlers.delta_scan_api import DataSetDiffBaseHandler

    names = sorted(n for n in os.listdir(os.path.join(root, "dataset")) if not n.startswith("."))
    return [DataSetDiffBaseHandler._rsync_cmd(root, n) for n in names]


def xargs_run(cmds):
    """The same rsync commands, all at once under xargs; returns ms and the output's lines."""
    args = b"".join(os.fsencode(a) + b"\0" for cmd in cmds for a in cmd[1:])
    start = time.perf_counter()
    done = subprocess.run(["xargs", "-0", "-n", str(len(cmds[0]) - 1), "-P", "0", "rsync"],
                          input=args, capture_output=True, check=True)
    return (time.perf_counter() - start) * 1000, done.stdout.count(b"\n")


def normalised(reply):
    return sorted(reply["datasets"], key=lambda d: d["dataset_name"])


class Sampler:
    """Samples the server's threads and the rsync processes alive, until stopped."""

    def __init__(self, pid):
        self.pid, self.threads, self.rsyncs = pid, 0, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                self.threads = max(self.threads, int(proc_status(self.pid)["Threads"]))
            except (OSError, KeyError):
                pass
            count = 0
            for entry in os.scandir("/proc"):
                if entry.name.isdigit():
                    try:
                        with open(f"/proc/{entry.name}/comm") as f:
                            count += f.read().strip() == "rsync"
                    except OSError:
                        pass
            self.rsyncs = max(self.rsyncs, count)
            time.sleep(0.005)

    def stop(self):
        self._stop.set()
        self._thread.join()


def server_cost(server):
    """One extra request with the server's peak resident memory reset before it, sampled."""
    reset_peak(server.proc.pid)
    before = int(proc_status(server.proc.pid)["VmRSS"])
    sampler = Sampler(server.proc.pid)
    ms, response = server.get("zeb-quillo/tarmo/dataset/diff")
    sampler.stop()
    peak = int(proc_status(server.proc.pid)["VmHWM"])
    assert response.status_code == 200, response.text[:300]
    return ms, sampler.threads, sampler.rsyncs, (peak - before) / 1024, len(response.content)


def request_times(server, root, folder, rounds):
    switch(root, folder)
    cmds = commands(root)
    # The renditions must agree before their times mean anything.
    _, ours = server.get("zeb-quillo/tarmo/dataset/diff")
    _, python = server.get("bench/py-dataset-diff")
    assert ours.status_code == python.status_code == 200, (ours.text[:300], python.text[:300])
    assert normalised(ours.json()) == normalised(python.json())
    changed = sum(len(d["changes"]) for d in ours.json()["datasets"])
    times = {"ours": [], "xargs": [], "python": []}
    for r in range(rounds):
        order = [("ours", "zeb-quillo/tarmo/dataset/diff"), ("xargs", None),
                 ("python", "bench/py-dataset-diff")]
        order = order[r % 3:] + order[:r % 3]
        for label, path in order:
            if path is None:
                ms, _ = xargs_run(cmds)
            else:
                ms, response = server.get(path)
                assert response.status_code == 200
            times[label].append(ms)
    return {k: statistics.median(v) for k, v in times.items()}, changed, len(cmds)


# --- the reading of rsync's output alone -------------------------------------------------------

def best_ms(fn, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1000)
    return min(times)


def memory_probe(kind, path):
    """Run in a fresh process: resident memory that the parse needs beyond the text."""
    from py_dataset_diff import parse_file_changes as python_parse
    from zeb_quillo.server.handlers.delta_scan_api import DataSetDiffBaseHandler

    parse = DataSetDiffBaseHandler._parse_file_changes if kind == "native" else python_parse
    with open(path, encoding="utf-8") as f:
        text = f.read()
    parse("warm up\n")
    gc.collect()
    reset_peak("self")
    before = int(proc_status("self")["VmRSS"])
    result = parse(text)
    peak = int(proc_status("self")["VmHWM"])
    kept = int(proc_status("self")["VmRSS"])
    print(json.dumps({"peak_kib": peak - before, "kept_kib": kept - before,
                      "entries": len(result)}))


def parse_rows(outputs, rounds, workdir):
    from py_dataset_diff import parse_file_changes as python_parse
    from zeb_quillo.server.handlers.delta_scan_api import DataSetDiffBaseHandler

    native_parse = DataSetDiffBaseHandler._parse_file_changes
    rows = []
    for label, text in outputs:
        assert native_parse(text) == python_parse(text)
        native = best_ms(lambda: native_parse(text), rounds)
        python = best_ms(lambda: python_parse(text), rounds)
        # What both must build: the reply's dictionaries (here from ready-made path texts).
        parts = [(c["path"], c["status"]) for c in python_parse(text)]
        floor = best_ms(lambda: [{"path": p, "status": s} for p, s in parts], rounds)
        path = os.path.join(workdir, "output.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        memory = {}
        for kind in ("native", "python"):
            done = subprocess.run([sys.executable, __file__, "--memory-probe", kind, path],
                                  capture_output=True, text=True, check=True)
            memory[kind] = json.loads(done.stdout)
        rows.append((label, text.count("\n"), len(text.encode()), native, python, floor, memory))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--memory-probe", nargs=2, metavar=("KIND", "FILE"))
    args = parser.parse_args()
    if args.memory_probe:
        memory_probe(*args.memory_probe)
        return
    if shutil.which("rsync") is None:
        sys.exit("rsync is not installed (scripts/install.sh installs it)")

    with tempfile.TemporaryDirectory(prefix="quillo-dataset-bench-") as workdir:
        root = os.path.join(workdir, "root")
        os.makedirs(root)
        folders = {}
        for label, count, files in SCENARIOS:
            folders[label] = os.path.join(workdir, f"scenario-{count}-{files}")
            start = time.perf_counter()
            build(folders[label], count, files)
            print(f"built {label} in {time.perf_counter() - start:.1f} s", file=sys.stderr)

        server = Server(workdir, root)
        try:
            rows = []
            for label, _, _ in SCENARIOS:
                times, changed, runs = request_times(server, root, folders[label], args.rounds)
                rows.append((label, runs, changed, times))
            cost = server_cost(server)  # the last scenario: 1,000 datasets
        finally:
            server.stop()

        big = folders["1 x 100,000 files"]
        switch(root, big)
        output = subprocess.run(commands(root)[0], capture_output=True, text=True,
                                check=True).stdout
        tenfold = "".join(output.replace(" part-", f" copy-{k}/part-") for k in range(10))
        parse = parse_rows([("100,000-file dataset", output), ("ten times that", tenfold)],
                           20, workdir)

    print(f"\nRequest time, median of {args.rounds} rounds (ms); xargs runs the same rsync "
          "commands with -P 0")
    print(f"{'datasets':<20}{'runs':>6}{'changes':>9}{'ours':>9}{'xargs':>9}{'python':>9}"
          f"{'ours/xargs':>12}{'python/ours':>13}")
    for label, runs, changed, t in rows:
        print(f"{label:<20}{runs:>6}{changed:>9}{t['ours']:>9.1f}{t['xargs']:>9.1f}"
              f"{t['python']:>9.1f}{t['ours'] / t['xargs']:>11.2f}x"
              f"{t['python'] / t['ours']:>12.2f}x")

    ms, threads, rsyncs, rss_mib, size = cost
    print(f"\n1,000 datasets, one sampled request: {ms:.0f} ms, up to {threads} server threads, "
          f"up to {rsyncs} rsync processes at once, server peak resident memory "
          f"+{rss_mib:.1f} MiB, reply {size:,} bytes")

    print("\nReading rsync's output alone (best of 20, ms) and the resident memory it needs "
          "beyond the text (fresh process each: peak growth / kept with the result, KiB)")
    print(f"{'output':<22}{'lines':>9}{'text KiB':>10}{'native':>9}{'python':>9}{'ratio':>8}"
          f"{'floor':>8}{'native KiB':>16}{'python KiB':>16}")
    for label, lines, size, native, python, floor, memory in parse:
        n, p = memory["native"], memory["python"]
        print(f"{label:<22}{lines:>9,}{size / 1024:>10,.0f}{native:>9.2f}{python:>9.2f}"
              f"{python / native:>7.1f}x{floor:>8.2f}{n['peak_kib']:>9,} / {n['kept_kib']:<6,}"
              f"{p['peak_kib']:>9,} / {p['kept_kib']:<6,}")


if __name__ == "__main__":
    main()
