"""Cache import benchmark: the unpacking thread against tar, pigz | tar and Python's tarfile, the
size report's folder walk against du, and the import served by a real Jupyter Server.

    python bench/cache_import_bench.py [--size-mib 1024] [--rounds 3] [--files 200000]
                                       [--folders 1000000] [--served-runs 10]
                                       [--removal-files 100000] [--clear-files 300000]
                                       [--served-only | --reader-only | --beside-only]

The description reader comes first (alone with --reader-only): the reading of "pipeline.json"
that the import does, called directly (`_read_description`, with every identifier of the
description wanted), against json.loads(data.decode()) and orjson.loads(data), best of --rounds,
the readers taking turns, each reading in a process of its own (its memory fresh, page faults
and all), on a realistic description (json.dumps of 12,500 components of six
keys, each with about 4.5 KB of Python code in the cell: \\n, \\" and \\u escapes) and on the list
bomb (64 MiB of {"x": [[],[],...]}); with each reader's peak memory growth. orjson is no
dependency of the package: install it apart for the bench, for example
`pip install --target /tmp/bench-orjson orjson` and run with PYTHONPATH=/tmp/bench-orjson; without
it its column is left out, with a note.

A cache of about --size-mib MiB is generated (component folders of files that compress like real
caches: pickles and arrays that barely compress, text and tables that do), packed into two
archives in the export's layout ("pipeline.json" first, then "component-<id>/" folders, pax):
one written by GNU tar through pigz -9, one by Python's tarfile ("w:gz", level 9, as older
versions of the product wrote them). Each archive is then imported by every tool, the tools
taking turns, best of --rounds, warm page cache, `sync` between runs (not timed).

The unpacking thread runs in a child process that holds the upload in memory as the server does;
it reports the thread's wall time and the peak resident memory above what the process held with
the upload loaded (the server's growth for an import). The thread does everything the server
does: the validating scan, the comparison with the pipeline (isort and black warmed up before),
extraction into a staging folder and the swap.

The served section (last; alone with --served-only) starts a Jupyter Server with the extension,
a python3 kernel, and posts the kernel's pipeline (the archive's components, same code, so the
comparison needs no formatting). While each measured request runs, a probe sends GET /api/status
back to back over one keep-alive connection: as the server's event loop answers nothing else
while a handler holds it, the probe's longest latency is the longest pause of the loop. The host
reads and parses a large multipart body on the loop before any handler runs, so the longest pause
is also given from the handler's first "import:cache" event on (received on the event socket,
bound to the kernel) until the reply: the requests the probe sent in between. After the reply the
host lets go of the request, and freeing an upload of hundreds of MiB (the body and its parsed
copy) holds the loop too: the requests sent after the reply are given apart. Cases, taking turns,
best of --rounds:
  - the import of the export-layout archive (end to end: from the first byte sent to the reply);
  - then the replacement of that cache by a small archive (the old tree is removed with it);
  - the same upload for a kernel the store does not know (500 before any work): what the host
    alone costs, reading and parsing the multipart body;
  - a tiny import and a 15-byte upload that is no archive (501), --served-runs each, the median:
    how soon the handler answers;
  - an upload of a few dozen KB whose "pipeline.json" is 64 MiB of {"x": [[],[],...]} (400): how
    long reading the description holds the loop, and the server's peak memory growth for it.

Three served sections follow (alone with --beside-only), for the server's own work beside imports:
  - a served import whose "pipeline.json" is the realistic description above and whose kernel's
    pipeline holds those 12,500 components, so that every one is compared: the longest pause of
    the loop once the handler runs (its own steps, the thread's reading and comparing, the check
    at the turn);
  - whole-root size reports polled back to back while the server removes a replaced cache of
    --removal-files files in the background (after the reply of the import that replaced it),
    taking turns with du -sb of the same root: the replies, the failures, the sizes reported and
    the longest reply;
  - the clear of a cache root that is a mount point (a tmpfs of its own: it cannot be moved aside,
    so it is emptied in place) holding --clear-files files, with a small import posted 50 ms after
    it: the clear's reply time and message, the loop's longest pause meanwhile, whether the
    import's cache is still there once the removal is done, and find -delete of the same tree for
    comparison. Needs the right to mount a tmpfs (root); skipped with a note otherwise.
The driver talks to the server over HTTP and the event socket only; the server runs the
zeb_quillo that the interpreter running this file imports (its path is printed).

Needs pigz and GNU tar on PATH (apt-get install pigz).
"""

import argparse
import asyncio
import http.client
import io
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import uuid

from common import JupyterServer, proc_status, reset_peak

CHILD = r"""
import io, json, os, sys, time
from zeb_quillo.server.misc.cache_unpacker import CacheDecompressThread
from zeb_quillo_core.common.utils import format_with_black, format_with_isort
from zeb_quillo_core.misc.models import ZEBQuilloComponentModel

def rss(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) * 1024

archive, target, components = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
format_with_black(code=format_with_isort("import os"))  # import the formatters before timing
models = {c: ZEBQuilloComponentModel(identifier=c, name=c, code="x = 1") for c in components}
with open(archive, "rb") as f:
    upload = f.read()
byte_obj = io.BytesIO(upload)
base = rss("VmRSS:")
thread = CacheDecompressThread(byte_obj=byte_obj, cache_dir=target, dag_components=models)
start = time.perf_counter()
thread.start()
thread.join()
elapsed = time.perf_counter() - start
assert thread.status_code == 200, (thread.status_code, thread.err_msg)
print(json.dumps({"seconds": elapsed, "growth": rss("VmHWM:") - base, "upload": len(upload)}))
"""


def generate_cache(root, size_mib, components=8):
    """Component folders of files of 64 KiB to 4 MiB: about half incompressible (random), half
    text-like (tables of numbers), a few sub-folders each."""
    total = size_mib << 20
    per_component = total // components
    rng_state = 12345
    ids = []
    for c in range(components):
        cid = f"c{c:02d}"
        ids.append(cid)
        folder = os.path.join(root, f"component-{cid}")
        written = 0
        n = 0
        while written < per_component:
            rng_state = (rng_state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
            size = min(per_component - written, (64 << 10) << (rng_state >> 61))
            sub = os.path.join(folder, f"part-{n % 4}")
            os.makedirs(sub, exist_ok=True)
            path = os.path.join(sub, f"obj-{n:05d}.bin")
            with open(path, "wb") as f:
                if n % 2:
                    f.write(os.urandom(size))
                else:
                    row = b"".join(b"%d,%.6f,%s\n" % (i, i * 0.37, b"label-%d" % (i % 97))
                                   for i in range(2000))
                    f.write((row * (size // len(row) + 1))[:size])
            written += size
            n += 1
    return ids


def description(ids):
    return json.dumps({cid: {"component_name": cid, "component_metadata": {},
                             "component_cell_code": "x = 1", "component_cache_dir": None,
                             "execution_status": "successful", "parent_ids": []}
                       for cid in ids}).encode()


def pack_with_tar_and_pigz(src, ids, out):
    with open(os.path.join(src, "pipeline.json"), "wb") as f:
        f.write(description(ids))
    names = ["pipeline.json"] + [f"component-{cid}" for cid in ids]
    with open(out, "wb") as f:
        tar = subprocess.Popen(["tar", "--format=pax", "-C", src, "-cf", "-", *names],
                               stdout=subprocess.PIPE)
        subprocess.run(["pigz", "-9"], stdin=tar.stdout, stdout=f, check=True)
        tar.stdout.close()
        assert tar.wait() == 0
    os.unlink(os.path.join(src, "pipeline.json"))


def pack_with_tarfile(src, ids, out):
    data = description(ids)
    with tarfile.open(out, "w:gz", format=tarfile.PAX_FORMAT) as tf:
        info = tarfile.TarInfo("pipeline.json")
        info.size = len(data)
        tf.addfile(info, io.BytesIO(data))
        for cid in ids:
            tf.add(os.path.join(src, f"component-{cid}"), arcname=f"component-{cid}")


def run_ours(archive, target, ids):
    out = subprocess.run([sys.executable, "-c", CHILD, archive, target, json.dumps(ids)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def timed(argv_or_fn, target, shell=False):
    os.makedirs(target, exist_ok=True)
    start = time.perf_counter()
    if callable(argv_or_fn):
        argv_or_fn(target)
    else:
        subprocess.run(argv_or_fn, check=True, shell=shell)
    return time.perf_counter() - start


def tools(archive, target):
    return {
        "tar -xzf": lambda: timed(["tar", "-xzf", archive, "-C", target], target),
        "pigz -dc \\| tar -x": lambda: timed(
            f"pigz -dc '{archive}' | tar -x -C '{target}'", target, shell=True),
        "tarfile extractall(filter='data')": lambda: timed(
            lambda t: tarfile.open(archive).extractall(t, filter="data"), target),
    }


def bench_archive(label, archive, work, ids, rounds):
    target = os.path.join(work, "pipelines", "pipeline-bench")
    best = {}
    growth = 0
    upload = os.path.getsize(archive)
    names = ["quillo unpacking thread", *tools(archive, target)]
    for r in range(rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            shutil.rmtree(target, ignore_errors=True)
            subprocess.run(["sync"])
            if name == "quillo unpacking thread":
                result = run_ours(archive, target, ids)
                seconds = result["seconds"]
                growth = max(growth, result["growth"])
            else:
                seconds = tools(archive, target)[name]()
            best[name] = min(best.get(name, float("inf")), seconds)
    shutil.rmtree(target, ignore_errors=True)
    print(f"\n{label}: {upload / 2**20:.0f} MiB compressed")
    print("| tool | s | ours vs it |")
    print("|---|---|---|")
    ours = best["quillo unpacking thread"]
    for name in names:
        print(f"| {name} | {best[name]:.2f} | {best[name] / ours:.2f}x |")
    print(f"peak memory growth of the importing process: {growth / 2**20:.0f} MiB "
          f"(upload held: {upload / 2**20:.0f} MiB)")


def walk_against_du(root, rounds):
    """The best time of the size report's walk over `root` and of `du -sb`, taking turns."""
    from zeb_quillo.server.misc.functions import get_dir_size

    best = {"get_dir_size (size report)": float("inf"), "du -sb": float("inf")}
    for r in range(rounds):
        for name in (list(best) if r % 2 == 0 else list(best)[::-1]):
            start = time.perf_counter()
            if name == "du -sb":
                subprocess.run(["du", "-sb", root], check=True, capture_output=True)
            else:
                get_dir_size(path=root)
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def bench_size_report(work, files):
    root = os.path.join(work, "size-root")
    per = 1000
    for i in range(files):
        folder = os.path.join(root, f"pipeline-{i // (per * 20)}", f"component-{(i // per) % 20}")
        if i % per == 0:
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"f{i}"), "wb") as f:
            f.write(b"x" * (i % 2048))
    best = walk_against_du(root, 5)
    print(f"\nsize report over {files:,} files (best of 5, warm caches)")
    print("| tool | ms |")
    print("|---|---|")
    for name, seconds in best.items():
        print(f"| {name} | {seconds * 1000:.1f} |")


# ---- the import served by a real server ---------------------------------------------------------

SERVED_BUFFER = 2 << 30  # the server's max_body_size and max_buffer_size: room for the upload
NOT_AN_ARCHIVE = b"not an archive!"  # 15 bytes
UNKNOWN_KERNEL = "no-such-kernel"


class Unexpected(RuntimeError):
    """The server answered something the benchmark did not expect."""


def multipart(fields, files):
    """A multipart/form-data body of text fields and files, and its Content-Type header (as the
    tests build it)."""
    boundary = "quillo-" + uuid.uuid4().hex
    parts = []
    for name, value in fields.items():
        parts.append((f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'
                      f"{value}\r\n").encode())
    for name, data in files.items():
        parts += [(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; '
                   f'filename="x-diskcache.tar.gz"\r\nContent-Type: application/gzip\r\n\r\n'
                   ).encode(), data, b"\r\n"]
    parts.append(f"--{boundary}--\r\n".encode())
    return b"".join(parts), {"Content-Type": f"multipart/form-data; boundary={boundary}"}


def expect(what, status, reply, wanted_status, wanted=None):
    """Raises Unexpected, with the status and the body, unless the reply has the status wanted
    and (when given) the JSON body wanted."""
    parsed = None
    if status == wanted_status and wanted is not None:
        try:
            parsed = json.loads(reply)
        except ValueError:
            pass
    if status != wanted_status or (wanted is not None and parsed != wanted):
        raise Unexpected(f"{what}: answered {status} {reply[:2000]!r}; expected {wanted_status}"
                         + (f" {json.dumps(wanted)}" if wanted is not None else ""))


def call(server, method, path, payload=None, wanted_status=200):
    """One JSON request on a connection of its own; the parsed reply (None when empty)."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
    try:
        conn.request(method, path, headers=server.headers,
                     body=None if payload is None else json.dumps(payload).encode())
        response = conn.getresponse()
        status, reply = response.status, response.read()
    finally:
        conn.close()
    expect(f"{method} {path}", status, reply, wanted_status)
    return json.loads(reply) if reply else None


class LoopProbe:
    """GET /api/status back to back (a short gap between them) over one keep-alive connection,
    from start to close; each request's start and end are kept. The server's event loop answers
    the probe only between other work, so the longest latency over an interval is the longest
    pause of the loop in it."""

    def __init__(self, server, gap=0.005):
        self._server, self._gap = server, gap
        self._samples = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._error = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self._server.port, timeout=3600)
        try:
            while not self._stop.is_set():
                start = time.perf_counter()
                conn.request("GET", "/api/status", headers=self._server.headers)
                response = conn.getresponse()
                reply = response.read()
                end = time.perf_counter()
                expect("probe GET /api/status", response.status, reply, 200)
                with self._lock:
                    self._samples.append((start, end))
                self._stop.wait(self._gap)
        except BaseException as error:  # raised by the next settle or during
            self._error = error
        finally:
            conn.close()

    def _check(self):
        if self._error is not None:
            raise Unexpected(f"the probe failed: {self._error!r}")

    def settle(self, seconds=600):
        """Returns once a request sent after this call has been answered: every request that
        began before it has ended, and the loop is answering again."""
        after = time.perf_counter()
        deadline = after + seconds
        while True:
            self._check()
            with self._lock:
                if self._samples and self._samples[-1][0] >= after:
                    return
            if time.perf_counter() > deadline:
                raise Unexpected(f"the probe got no answer for {seconds} s")
            time.sleep(0.002)

    def during(self, start, end):
        """(start, end) of the requests that overlapped [start, end] (call settle first, so that
        the last of them has ended)."""
        self._check()
        with self._lock:
            return [(s, e) for s, e in self._samples if e >= start and s <= end]

    def close(self):
        self._stop.set()
        self._thread.join(60)


class ImportEvents:
    """A connection to the event socket, bound to the kernel, on a loop of its own: the arrival
    time of each "import:cache" event. The handler sends its first one as it starts, after the
    host has read and parsed the upload."""

    def __init__(self, server, kernel):
        self._arrivals = []
        self._lock = threading.Lock()
        self._conn = None
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        try:
            self._on_loop(self._connect(server, kernel), 30)
        except BaseException:
            self.close()
            raise
        self._reading = asyncio.run_coroutine_threadsafe(self._read(), self._loop)

    def _on_loop(self, coroutine, seconds):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(seconds)

    async def _connect(self, server, kernel):
        from tornado.httpclient import HTTPRequest
        from tornado.websocket import websocket_connect

        self._conn = await websocket_connect(
            HTTPRequest(server.url("zeb-quillo/events", "ws"), headers=server.headers))
        await self._conn.write_message(
            json.dumps({"procedure": "kernel:info", "msg": {"kernel_id": kernel}}))
        reply = await self._conn.read_message()
        if reply is None or json.loads(reply).get("status") != "successful":
            raise Unexpected(f"event socket: binding to {kernel} answered {reply!r}")

    async def _read(self):
        while (text := await self._conn.read_message()) is not None:
            arrived = time.perf_counter()
            if json.loads(text).get("procedure") == "import:cache":
                with self._lock:
                    self._arrivals.append(arrived)

    def first_between(self, start, end):
        """When the first "import:cache" event in [start, end] arrived (None: none did)."""
        with self._lock:
            return next((t for t in self._arrivals if start <= t <= end), None)

    def close(self):
        async def shut():
            if self._conn is not None:
                self._conn.close()

        try:
            self._on_loop(shut(), 10)
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(30)


class Measured:
    """One served request: its end-to-end seconds; the probe's latencies while it ran; those of
    the requests that the probe sent once the handler had started and before the reply came (None
    without an event); when, from the first byte sent, the handler's first event arrived; and the
    latencies of the requests sent after the reply, while the host lets go of the request (an
    upload of hundreds of MiB takes it a fraction of a second to free)."""

    def __init__(self, start, end, samples, handler_at):
        self.seconds = end - start
        self.latencies = [e - s for s, e in samples if s <= end]
        self.handler_at = None if handler_at is None else handler_at - start
        self.handler_latencies = (None if handler_at is None else
                                  [e - s for s, e in samples if handler_at <= s < end])
        self.after_latencies = [e - s for s, e in samples if s >= end]


class ServedImports:
    """A server with a running kernel whose stored pipeline is the archives' description, a
    probe of its loop, and a connection that receives the kernel's import events."""

    def __init__(self, work, ids):
        self.ids = ids
        self.server = JupyterServer(work, args=[
            "--ServerApp.ip=127.0.0.1", f"--ServerApp.max_body_size={SERVED_BUFFER}",
            f"--ServerApp.max_buffer_size={SERVED_BUFFER}"])
        self.kernel = self.probe = self.events = None
        try:
            self.kernel = call(self.server, "POST", "/api/kernels", {"name": "python3"},
                               201)["id"]
            self.store_pipeline([{"identifier": cid, "name": cid, "code": "x = 1",
                                  "execution_status": "successful"} for cid in ids])
            self.target = os.path.join(work, "tmp", "pipelines", f"pipeline-{self.kernel}")
            self.events = ImportEvents(self.server, self.kernel)
            self.probe = LoopProbe(self.server)
        except BaseException:
            self.close()
            raise

    def store_pipeline(self, components):
        """Posts the kernel's pipeline: these components."""
        reply = call(self.server, "POST", f"/zeb-quillo/kernels/{self.kernel}",
                     {"procedure": "pipeline:updated", "status": "successful", "msg": "",
                      "successful": {"identifier": self.kernel, "name": "bench.ipynb",
                                     "graph": {"components": components}}})
        if reply != {"message": "Success."}:
            raise Unexpected(f"pipeline update: answered {reply!r}")

    def body(self, data, kernel=None):
        """The multipart body of an import of `data` for the kernel (or another id), and its
        headers."""
        return multipart({"kernel_id": kernel or self.kernel}, {"cache_archive": data})

    def upload(self, what, body, headers, wanted_status, wanted):
        """Posts one prepared import and checks its reply; its Measured."""
        self.probe.settle()
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=3600)
        try:
            start = time.perf_counter()
            conn.request("POST", "/zeb-quillo/cache/import", body=body,
                         headers={**self.server.headers, **headers})
            response = conn.getresponse()
            reply = response.read()
            end = time.perf_counter()
        finally:
            conn.close()
        expect(what, response.status, reply, wanted_status, wanted)
        self.probe.settle()
        return Measured(start, end, self.probe.during(start, time.perf_counter()),
                        self.events.first_between(start, end))

    def success(self):
        return {"message": "Success.", "result": self.target}

    def check_cache(self, file_count):
        """The kernel's cache folder holds the component folders, with file_count files."""
        names = sorted(os.listdir(self.target))
        wanted = [f"component-{cid}" for cid in self.ids]
        files = count_files(self.target)
        if names != wanted or files != file_count:
            raise Unexpected(f"the cache folder holds {names} with {files} files; expected "
                             f"{wanted} with {file_count}")

    def close(self):
        try:
            if self.probe is not None:
                self.probe.close()
            if self.events is not None:
                self.events.close()
            if self.kernel is not None:
                call(self.server, "DELETE", f"/api/kernels/{self.kernel}", wanted_status=204)
        finally:
            self.server.stop()


def server_package():
    """Where the zeb_quillo that the server imports lies: the server runs this interpreter with
    bench/ on its path."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = {**os.environ,
           "PYTHONPATH": os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")]))}
    code = "import os, zeb_quillo; print(os.path.dirname(zeb_quillo.__file__))"
    return subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                          text=True, env=env).stdout.strip()


def count_files(root):
    return sum(len(files) for _, _, files in os.walk(root))


def make_small_archive(work, ids, out):
    """The same description as the big archive, one tiny file (the other component folders
    empty)."""
    src = os.path.join(work, "small-cache")
    for cid in ids:
        os.makedirs(os.path.join(src, f"component-{cid}"))
    with open(os.path.join(src, f"component-{ids[0]}", "obj-00000.bin"), "wb") as f:
        f.write(b"tiny cached value\n")
    pack_with_tar_and_pigz(src, ids, out)
    shutil.rmtree(src)


def list_bomb(size=64 << 20):
    """About `size` bytes of {"x": [[],[],...]}: a description that Python's json would make
    millions of objects of."""
    count = (size - len('{"x": []}')) // 3
    return b'{"x": [' + b"[]," * (count - 1) + b"[]]}"


def make_description_bomb(out, size=64 << 20):
    """An archive whose "pipeline.json" is the list bomb of `size` bytes: a few dozen KB of
    upload. Nothing in it is shared with the pipeline, so the import answers 400 after reading
    it."""
    text = list_bomb(size)
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tf:
        info = tarfile.TarInfo("pipeline.json")
        info.size = len(text)
        tf.addfile(info, io.BytesIO(text))
    subprocess.run(["pigz", "-9"], input=raw.getvalue(), stdout=open(out, "wb"), check=True)
    return len(text)


def peak_growth_mib(pid, before_rss_kib):
    """The process's peak resident memory above `before_rss_kib`, in MiB."""
    return (int(proc_status(pid)["VmHWM"]) - before_rss_kib) / 1024


def longest(latencies):
    return max(latencies) if latencies else float("nan")


def summary(measured):
    """The Measured of a series of quick runs as one: the median end-to-end time and handler
    start, every probe latency."""
    merged = Measured(0, 0, [], None)
    merged.seconds = statistics.median(m.seconds for m in measured)
    merged.latencies = [lat for m in measured for lat in m.latencies]
    merged.after_latencies = [lat for m in measured for lat in m.after_latencies]
    started = [m for m in measured if m.handler_at is not None]
    if started:
        merged.handler_at = statistics.median(m.handler_at for m in started)
        merged.handler_latencies = [lat for m in started for lat in m.handler_latencies]
    return merged


def bench_served(work, archive, ids, archive_files, rounds, runs):
    """archive_files: the number of files the archive's component folders hold."""
    package = server_package()
    small = os.path.join(work, "small.tar.gz")
    make_small_archive(work, ids, small)
    served_root = os.path.join(work, "served")
    os.makedirs(served_root)
    with open(small, "rb") as f:
        small_data = f.read()
    os.unlink(small)
    cases = [
        f"import of the {os.path.getsize(archive) / 2**20:.0f} MiB archive",
        f"its replacement by a {len(small_data):,}-byte archive",
        "host alone: the same upload, unknown kernel (500)",
        f"tiny import, {len(small_data):,} bytes (median of {runs})",
        f"{len(NOT_AN_ARCHIVE)}-byte non-archive, 501 (median of {runs})",
    ]
    bomb = os.path.join(work, "description.tar.gz")
    bomb_text = make_description_bomb(bomb)
    with open(bomb, "rb") as f:
        bomb_data = f.read()
    os.unlink(bomb)
    cases.append(f"a {len(bomb_data) / 1024:.0f} KB upload whose pipeline.json is "
                 f"{bomb_text >> 20} MiB of empty lists (400)")
    big, replace, host, tiny, junk, described = cases
    results = {case: [] for case in cases}  # a Measured per round
    growth = []  # the server's peak resident memory above its own before the big description
    try:
        served = ServedImports(served_root, ids)
        try:
            with open(archive, "rb") as f:
                data = f.read()
            big_body, big_headers = served.body(data)
            host_body, host_headers = served.body(data, kernel=UNKNOWN_KERNEL)
            del data
            small_body, small_headers = served.body(small_data)
            junk_body, junk_headers = served.body(NOT_AN_ARCHIVE)
            invalid = {"message": "Hint: This file is an invalid cache file.", "result": ""}
            unknown = {"message": f"kernel_id: '{UNKNOWN_KERNEL}' not valid.", "result": ""}

            def big_then_replace(r):
                subprocess.run(["sync"])
                results[big].append(served.upload(big, big_body, big_headers, 200,
                                                  served.success()))
                served.check_cache(archive_files)
                subprocess.run(["sync"])
                results[replace].append(served.upload(replace, small_body, small_headers, 200,
                                                      served.success()))
                served.check_cache(1)

            def host_only(r):
                subprocess.run(["sync"])
                results[host].append(served.upload(host, host_body, host_headers, 500,
                                                   unknown))

            def quick(r):
                measured = {tiny: [], junk: []}
                for i in range(runs):
                    pair = [(tiny, small_body, small_headers, 200, served.success()),
                            (junk, junk_body, junk_headers, 501, invalid)]
                    for case, body, headers, status, wanted in (pair if (i + r) % 2
                                                                else pair[::-1]):
                        measured[case].append(served.upload(case, body, headers, status,
                                                            wanted))
                served.check_cache(1)
                for case in (tiny, junk):
                    results[case].append(summary(measured[case]))

            bomb_body, bomb_headers = served.body(bomb_data)
            structure = {"message": "Hint: The pipeline structure has changed.", "result": ""}

            def big_description(r):
                pid = served.server.proc.pid
                served.probe.settle()
                before = int(proc_status(pid)["VmRSS"])
                reset_peak(pid)
                results[described].append(served.upload(described, bomb_body, bomb_headers, 400,
                                                        structure))
                growth.append(peak_growth_mib(pid, before))

            units = [big_then_replace, host_only, quick, big_description]
            for r in range(rounds):
                for unit in units[r % len(units):] + units[:r % len(units)]:
                    unit(r)
        finally:
            served.close()
    finally:
        shutil.rmtree(served_root, ignore_errors=True)

    print(f"\nimport served by Jupyter Server ({package}), best of {rounds} rounds, the cases "
          "taking turns; probe: GET /api/status back to back over one keep-alive connection. "
          "\"once the handler runs\": the probe's requests sent after the handler's first "
          "import:cache event (the host has read and parsed the upload by then) and before the "
          "reply came; \"after the reply\": those sent after it, while the host lets go of the "
          "request")
    print("| case | end-to-end | longest loop pause s | longest pause once the handler runs s "
          "| after the reply s | probe requests |")
    print("|---|---|---|---|---|---|")
    for case in cases:
        per_round = results[case]
        seconds = min(m.seconds for m in per_round)
        chosen = min(per_round, key=lambda m: longest(m.latencies))
        handler = [longest(m.handler_latencies) for m in per_round
                   if m.handler_latencies is not None]
        after = min(longest(m.after_latencies) for m in per_round)
        shown = f"{seconds * 1000:.1f} ms" if case in (tiny, junk) else f"{seconds:.2f} s"
        median = (statistics.median(chosen.latencies) * 1000 if chosen.latencies
                  else float("nan"))
        print(f"| {case} | {shown} | {longest(chosen.latencies):.3f} | "
              f"{f'{min(handler):.3f}' if handler else '-'} | {after:.3f} | "
              f"{len(chosen.latencies):,} (median {median:.1f} ms) |")
    print("each round: end-to-end s, longest pause s, once the handler runs s (its first event "
          "at s), after the reply s:")
    print(f"server peak memory growth for the big description: "
          + ", ".join(f"{g:.0f} MiB" for g in growth) + " (per round)")
    for case in cases:
        print(f"  {case}: " + "; ".join(
            f"{m.seconds:.3f}, {longest(m.latencies):.3f}"
            + ("" if m.handler_at is None else
               f", {longest(m.handler_latencies):.3f} ({m.handler_at:.3f})")
            + f", {longest(m.after_latencies):.3f}"
            for m in results[case]))


def bench_folder_walk(work, folders):
    """The size report's walk over `folders` empty folders (100 per folder, three levels), the
    most folders one import may make: what a report of such a cache costs, against du."""
    root = os.path.join(work, "folder-root")
    per = 100
    made = 0
    for a in range(per):
        for b in range(per):
            if made >= folders:
                break
            base = os.path.join(root, f"a{a}", f"b{b}")
            for c in range(min(per, folders - made)):
                os.makedirs(os.path.join(base, f"c{c}"))
            made += min(per, folders - made)
    best = walk_against_du(root, 3)
    shutil.rmtree(root)
    print(f"\nsize report over {made:,} empty folders (best of 3, warm caches)")
    print("| tool | s |")
    print("|---|---|")
    for name, seconds in best.items():
        print(f"| {name} | {seconds:.2f} |")


# ---- the description reader alone --------------------------------------------------------------

# Lines of notebook cells, {n} a number and {w} a word: imports, comments (a few outside ASCII),
# string literals in double quotes, f-strings, a raw pattern, indented blocks, a tab or two.
CELL_LINES = [
    "import numpy as np\n",
    "import pandas as pd\n",
    "from sklearn.model_selection import train_test_split\n",
    "# Load the {w} data set and keep the rows of the last {n} days\n",
    "# Température moyenne par région → °C ({w})\n",
    'df_{n} = pd.read_csv("data/{w}_{n}.csv", sep=";", encoding="utf-8", parse_dates=["day"])\n',
    'df_{n} = df_{n}[df_{n}["day"] >= pd.Timestamp.now() - pd.Timedelta(days={n})]\n',
    "\n",
    "def clean_{w}(frame, threshold=0.{n}):\n",
    '    """Drop the rows whose "score" lies below `threshold` and fill the gaps."""\n',
    '    frame = frame[frame["score"] >= threshold].copy()\n',
    '    for column in ["{w}", "value", "weight"]:\n',
    "        frame[column] = frame[column].fillna(frame[column].median())\n",
    "    return frame\n",
    'print(f"{{len(df_{n})}} rows in {w}: {{df_{n}.shape}} \\"as read\\"")\n',
    'summary["{w}"] = {{"mean": df_{n}["value"].mean(), "std": df_{n}["value"].std()}}\n',
    "pattern_{n} = re.compile(r'^(\\d+)\\.(\\d*)\\s+{w}$')\n",
    "X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.{n}, random_state=42)\n",
    "if model_{n}.score(X_test, y_test) < 0.{n}:\n",
    '\traise ValueError("the {w} model scores too low")\n',
    "results.append(np.round(np.asarray(values_{n}, dtype=np.float64) * {n}.5, 3))\n",
]
WORDS = ["sales", "weather", "sensors", "clients", "orders", "traffic", "prices", "stock"]


def realistic_description(entries=12_500, code_size=4_500):
    """A description as the export writes it (json.dumps: \\n, \\" and \\u escapes in the
    code): `entries` components of six keys, each with about `code_size` characters of cell code
    and up to three parents; and the components' identifiers."""
    rng = random.Random(4101)
    ids = [str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(entries)]
    described = {}
    for i, cid in enumerate(ids):
        lines, size = [], 0
        while size < code_size:
            line = rng.choice(CELL_LINES).format(n=rng.randrange(1, 1000), w=rng.choice(WORDS))
            lines.append(line)
            size += len(line)
        described[cid] = {
            "component_name": f"step {i} ({rng.choice(WORDS)})",
            "component_metadata": {"tags": [rng.choice(WORDS)], "position": [i % 40, i // 40]},
            "component_cell_code": "".join(lines),
            "component_cache_dir": f"/home/user/.cache/quillo/pipelines/bench/component-{cid}",
            "execution_status": "successful",
            "parent_ids": rng.sample(ids[:i], min(i, rng.randrange(4))),
        }
    return json.dumps(described).encode(), ids


READER_CHILD = r"""
import json, sys, time
document, reader = sys.argv[1], sys.argv[2]

def kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])

if reader == "ours":
    from zeb_quillo.server.misc.cache_unpacker import _read_description as read
elif reader == "json":
    read = lambda data, ids: json.loads(data.decode())
else:
    import orjson
    read = lambda data, ids: orjson.loads(data)
read(b'{"a": {"parent_ids": [], "component_cell_code": ""}}', ["a"])  # loaded before timing
with open(document + ".ids") as f:
    ids = json.load(f)
with open(document, "rb") as f:
    data = f.read()
before = kib("VmRSS:")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak starts again from here
start = time.perf_counter()
result = read(data, ids)
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "growth": kib("VmHWM:") - before}))
"""

# The readers compared, by the names the table and READER_CHILD give them: what each runs.
READERS = {"ours": "_read_description(data, identifiers)", "json": "json.loads(data.decode())",
           "orjson": "orjson.loads(data)"}


def bench_reader(work, rounds):
    """The description reader alone against json.loads and orjson on a realistic description
    and on the list bomb: best of `rounds`, the readers taking turns, each reading in a process
    of its own, which reports its time and the growth of its peak resident memory (the result
    included) above what it held with the document loaded. orjson takes part where the
    interpreter can import it (it is no dependency of the package)."""
    names = list(READERS)
    probe = subprocess.run([sys.executable, "-c", "import orjson"], capture_output=True)
    if probe.returncode != 0:
        names.remove("orjson")
        print("orjson cannot be imported here: not compared (install it apart, for example "
              "pip install --target /tmp/bench-orjson orjson, and run with "
              "PYTHONPATH=/tmp/bench-orjson)")
    realistic, ids = realistic_description()
    bomb = list_bomb()
    documents = [
        (f"realistic: {len(ids):,} entries, {len(realistic) / 2**20:.0f} MiB", realistic, ids),
        (f"list bomb: {len(bomb) / 2**20:.0f} MiB of {{\"x\": [[],[],...]}}", bomb, ["x"]),
    ]
    rows = []
    for label, data, identifiers in documents:
        path = os.path.join(work, "description.json")
        with open(path, "wb") as f:
            f.write(data)
        with open(path + ".ids", "w") as f:
            json.dump(identifiers, f)
        best = {name: float("inf") for name in names}
        growth = {name: 0 for name in names}
        for r in range(rounds):
            for name in names[r % len(names):] + names[:r % len(names)]:
                result = json.loads(subprocess.run(
                    [sys.executable, "-c", READER_CHILD, path, name], check=True,
                    capture_output=True, text=True).stdout)
                best[name] = min(best[name], result["seconds"])
                growth[name] = max(growth[name], result["growth"])
        os.unlink(path)
        os.unlink(path + ".ids")
        rows.append((label, best, growth))
    print(f"\ndescription reader, best of {rounds} rounds, the readers taking turns, each reading "
          f"in a fresh process (Python {sys.version.split()[0]}): "
          + "; ".join(f"{name}: {READERS[name]}" for name in names) + ". Memory: the reading's "
          "peak resident growth, its result included (ours: with its own copy of the bytes, "
          "which the import does not make)")
    print("| document | " + " | ".join(f"{name} s" for name in names) + " | "
          + " | ".join(f"{name} / ours" for name in names[1:]) + " | memory MiB: "
          + " / ".join(names) + " |")
    print("|---|" + "---|" * (2 * len(names)))
    for label, best, growth in rows:
        ours = best[names[0]]
        print(f"| {label} | " + " | ".join(f"{best[name]:.3f}" for name in names) + " | "
              + " | ".join(f"{best[name] / ours:.1f}x" for name in names[1:]) + " | "
              + " / ".join(f"{growth[name] / 1024:.0f}" for name in names) + " |")


# ---- the server's own work beside imports ------------------------------------------------------

def make_files(folder, files, per_folder=1000, data=b""):
    """`files` files of `data` in folders of `per_folder` below `folder`."""
    for i in range(files):
        if i % per_folder == 0:
            sub = os.path.join(folder, f"d{i // per_folder}")
            os.makedirs(sub)
        with open(os.path.join(sub, f"f{i}"), "wb") as f:
            f.write(data)


def timed_get(server, path):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=600)
    try:
        start = time.perf_counter()
        conn.request("GET", path, headers=server.headers)
        response = conn.getresponse()
        body = response.read()
        return response.status, body, time.perf_counter() - start
    finally:
        conn.close()


def set_aside_in(root):
    return [n for n in os.listdir(root) if n.startswith(".")]


def bench_served_description(work, rounds):
    """A served import whose "pipeline.json" is the realistic description (12,500 components of
    about 4.5 KB of code) and whose kernel's pipeline holds those very components, so that every
    one is compared: the longest pause of the event loop once the handler runs (the handler's own
    steps, the description read and compared on the thread, the check at the turn), best of
    `rounds`. The host's reading of the multipart body comes before the handler and is left out, as
    above."""
    text, ids = realistic_description()
    described = json.loads(text)
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tf:
        info = tarfile.TarInfo("pipeline.json")
        info.size = len(text)
        tf.addfile(info, io.BytesIO(text))
        info = tarfile.TarInfo(f"component-{ids[0]}/f")
        info.size = 3
        tf.addfile(info, io.BytesIO(b"abc"))
    data = subprocess.run(["pigz", "-9"], input=raw.getvalue(), capture_output=True,
                          check=True).stdout
    served_root = os.path.join(work, "served-description")
    os.makedirs(served_root)
    rows = []
    try:
        served = ServedImports(served_root, ["a"])
        try:
            served.store_pipeline([{"identifier": cid, "name": cid,
                                    "code": described[cid]["component_cell_code"],
                                    "parents": [{"id": p} for p in described[cid]["parent_ids"]],
                                    "execution_status": "successful"} for cid in ids])
            body, headers = served.body(data)
            for _ in range(rounds):
                rows.append(served.upload("realistic description", body, headers, 200,
                                          served.success()))
        finally:
            served.close()
    finally:
        shutil.rmtree(served_root, ignore_errors=True)
    print(f"\nserved import of a {len(text) / 2**20:.0f} MiB realistic description "
          f"({len(ids):,} components, all compared; {len(data) / 2**20:.1f} MiB upload), "
          f"{rounds} rounds")
    print("| end-to-end s (best) | longest pause once the handler runs s (best; each round) |")
    print("|---|---|")
    handler = [longest(m.handler_latencies) for m in rows if m.handler_latencies is not None]
    print(f"| {min(m.seconds for m in rows):.2f} | {min(handler):.3f} "
          f"({', '.join(f'{h:.3f}' for h in handler)}) |")


def bench_size_report_during_removal(work, ids, files, rounds):
    """Whole-root size reports polled back to back while the server removes a replaced cache of
    `files` files in the background, against du -sb of the same root polled alike."""
    served_root = os.path.join(work, "served-removal")
    os.makedirs(served_root)
    small = os.path.join(work, "small-removal.tar.gz")
    make_small_archive(work, ids, small)
    with open(small, "rb") as f:
        small_data = f.read()
    os.unlink(small)
    ours, du = [], []
    try:
        served = ServedImports(served_root, ids)
        try:
            body, headers = served.body(small_data)
            served.upload("first import", body, headers, 200, served.success())
            root = os.path.dirname(served.target)
            for r in range(rounds):
                shutil.rmtree(served.target)
                make_files(os.path.join(served.target, f"component-{ids[0]}"), files, data=b"o")
                for cid in ids[1:]:
                    os.makedirs(os.path.join(served.target, f"component-{cid}"))
                subprocess.run(["sync"])
                served.upload("replacement", body, headers, 200, served.success())
                turn = r % 2
                while set_aside_in(root):
                    for who in ((0, 1) if turn else (1, 0)):
                        if who == 0:
                            status, reply, seconds = timed_get(served.server, "/zeb-quillo/cache/size")
                            ours.append((status, reply, seconds))
                        else:
                            start = time.perf_counter()
                            done = subprocess.run(["du", "-sb", root], capture_output=True)
                            du.append((done.returncode, done.stdout, time.perf_counter() - start))
        finally:
            served.close()
    finally:
        shutil.rmtree(served_root, ignore_errors=True)
    live = {int(json.loads(b)["cache_size"][:-1]) for s, b, _ in ours if s == 200}
    print(f"\nwhole-root size reports polled during the background removal of a replaced "
          f"{files:,}-file cache, {rounds} rounds, alternating with du -sb of the same root")
    print("| tool | replies | failures | sizes reported | longest reply s |")
    print("|---|---|---|---|---|")
    du_sizes = {int(o.split()[0]) for rc, o, _ in du if rc == 0 and o}

    def sizes(seen):
        if len(seen) <= 2:
            return ", ".join(f"{size:,} B" for size in sorted(seen)) or "-"
        return f"{len(seen)} different, {min(seen):,} B to {max(seen):,} B"

    for tool, polls, failures in (("size report", ours, sum(s != 200 for s, _, _ in ours)),
                                  ("du -sb", du, sum(rc != 0 for rc, _, _ in du))):
        print(f"| {tool} | {len(polls)} | {failures} | "
              f"{sizes(live if tool == 'size report' else du_sizes)} | "
              f"{max((t for *_, t in polls), default=float('nan')):.3f} |")



def bench_clear_of_a_mount_point(work, ids, files, rounds):
    """The clear of a cache root that is a mount point (a tmpfs: it cannot be moved aside)
    holding `files` files, with a small import posted right after it: the clear's reply time, the
    loop's longest pause, and whether the import's cache stayed; against `find -delete` of the same
    tree."""
    served_root = os.path.join(work, "served-mount")
    root = os.path.join(served_root, "tmp", "pipelines")
    os.makedirs(root)
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size=1g,nr_inodes={files * 2}",
                           "tmpfs", root], capture_output=True, text=True)
    if made.returncode != 0:
        print(f"\nclear of a mount-point root: skipped, cannot mount a tmpfs here "
              f"({made.stderr.strip()})")
        return
    small = os.path.join(work, "small-mount.tar.gz")
    make_small_archive(work, ids, small)
    with open(small, "rb") as f:
        small_data = f.read()
    os.unlink(small)
    rows = []
    try:
        served = ServedImports(served_root, ids)
        try:
            body, headers = served.body(small_data)
            for r in range(rounds):
                make_files(os.path.join(root, "pipeline-old"), files)
                start = time.perf_counter()
                subprocess.run(["find", os.path.join(root, "pipeline-old"), "-delete"], check=True)
                find_seconds = time.perf_counter() - start
                make_files(os.path.join(root, "pipeline-old"), files)
                served.probe.settle()
                result = {}

                def clear():
                    conn = http.client.HTTPConnection("127.0.0.1", served.server.port,
                                                      timeout=600)
                    began = time.perf_counter()
                    conn.request("POST", "/zeb-quillo/cache/clear", body=b"",
                                 headers=served.server.headers)
                    response = conn.getresponse()
                    result["clear"] = (response.status, response.read(),
                                       time.perf_counter() - began)
                    conn.close()

                clearing = threading.Thread(target=clear)
                start = time.perf_counter()
                clearing.start()
                time.sleep(0.05)
                imported = served.upload("import beside the clear", body, headers, 200,
                                         served.success())
                clearing.join()
                served.probe.settle()
                pauses = [e - s for s, e in served.probe.during(start, time.perf_counter())]
                status, reply, seconds = result["clear"]
                deadline = time.time() + 120
                while set_aside_in(root) and time.time() < deadline:
                    time.sleep(0.05)
                kept = os.path.isdir(served.target) and bool(os.listdir(served.target))
                rows.append((seconds, max(pauses), imported.seconds, kept, find_seconds,
                             json.loads(reply)["message"]))
        finally:
            served.close()
    finally:
        subprocess.run(["umount", "-l", root])
        shutil.rmtree(served_root, ignore_errors=True)
    print(f"\nclear of a mount-point root (tmpfs) of {files:,} files with a small import posted "
          f"50 ms after it, {rounds} rounds (best), against find -delete of the same tree")
    print("| clear's reply s | its message | longest loop pause s | import s | "
          "import's cache kept | find -delete s |")
    print("|---|---|---|---|---|---|")
    print(f"| {min(r[0] for r in rows):.2f} | {', '.join(sorted({r[5] for r in rows}))} | "
          f"{min(r[1] for r in rows):.3f} | {min(r[2] for r in rows):.3f} | "
          f"{sum(r[3] for r in rows)} of {len(rows)} | {min(r[4] for r in rows):.2f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--files", type=int, default=200_000)
    parser.add_argument("--served-runs", type=int, default=10,
                        help="runs of each quick served case in a round (the median is kept)")
    parser.add_argument("--folders", type=int, default=1_000_000,
                        help="empty folders of the size report's folder walk")
    only = parser.add_mutually_exclusive_group()
    only.add_argument("--served-only", action="store_true",
                      help="run only the import served by a real server")
    only.add_argument("--reader-only", action="store_true",
                      help="run only the description reader against json.loads and orjson")
    only.add_argument("--beside-only", action="store_true",
                      help="run only the size reports during a removal and the mount-point clear")
    parser.add_argument("--removal-files", type=int, default=100_000,
                        help="files of the replaced cache whose removal the size reports meet")
    parser.add_argument("--clear-files", type=int, default=300_000,
                        help="files in the mount-point cache root that the clear empties")
    parser.add_argument("--work", default=None, help="folder for the generated data")
    args = parser.parse_args()
    if not args.reader_only:
        for program in ("tar", "pigz", "du", "find"):
            if shutil.which(program) is None:
                sys.exit(f"{program} is needed on PATH")
    work = tempfile.mkdtemp(prefix="quillo-import-bench-", dir=args.work)
    try:
        if not (args.served_only or args.beside_only):
            bench_reader(work, args.rounds)
        if args.reader_only:
            return
        if args.beside_only:
            ids = ["a", "b"]
            bench_served_description(work, args.rounds)
            bench_size_report_during_removal(work, ids, args.removal_files, args.rounds)
            bench_clear_of_a_mount_point(work, ids, args.clear_files, args.rounds)
            return
        src = os.path.join(work, "cache")
        ids = generate_cache(src, args.size_mib)
        archive_files = count_files(src)
        print(f"cache: {args.size_mib} MiB in {len(ids)} component folders; "
              f"{os.cpu_count()} cores")
        exported = os.path.join(work, "export-layout.tar.gz")
        pack_with_tar_and_pigz(src, ids, exported)
        if not args.served_only:
            written_by_tarfile = os.path.join(work, "tarfile.tar.gz")
            pack_with_tarfile(src, ids, written_by_tarfile)
        shutil.rmtree(src)
        if not args.served_only:
            bench_archive("archive in the export's layout (GNU tar, pax, pigz -9)", exported,
                          work, ids, args.rounds)
            bench_archive("archive written by Python's tarfile (w:gz)", written_by_tarfile, work,
                          ids, args.rounds)
            os.unlink(written_by_tarfile)
            bench_size_report(work, args.files)
            shutil.rmtree(os.path.join(work, "size-root"))
            bench_folder_walk(work, args.folders)
        bench_served(work, exported, ids, archive_files, args.rounds, args.served_runs)
        bench_served_description(work, args.rounds)
        bench_size_report_during_removal(work, ids, args.removal_files, args.rounds)
        bench_clear_of_a_mount_point(work, ids, args.clear_files, args.rounds)
    finally:
        shutil.rmtree(work, ignore_errors=True)

if __name__ == "__main__":
    main()
