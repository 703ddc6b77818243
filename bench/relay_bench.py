"""Relay benchmark: a pipeline of 1,000 components posted to the pipeline store of a real Jupyter
Server with 20 WebSocket clients bound to the kernel, then the same pipeline with 10 components
revised. Prints, per event, the server's own request time (from its request log), the POST round
trip, and the time until the last client has the event; then the diff alone (and diff + map
form + JSON text, the per-event work of the handler) against a plain-Python rendition over the
same core-library models, as a ratio.

    python bench/relay_bench.py [--rounds N]
"""

import argparse
import asyncio
import json
import os
import re
import secrets
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import tornado.httpclient
import tornado.websocket

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

COMPONENTS = 1000
REVISED = 10
CLIENTS = 20


def pipeline_map(revised=0):
    components = []
    for i in range(COMPONENTS):
        parents = [{"id": f"c{j}"} for j in (i - 1, i // 2) if 0 <= j < i]
        components.append({
            "identifier": f"c{i}", "name": f"Cell {i}", "code": f"x{i} = x{max(i - 1, 0)} + 1",
            "metadata": {"description": f"step {i}", "tags": ["etl", f"t{i % 7}"], "cell_index": i},
            "parents": parents,
            "execution_status": "running" if i < revised else "successful",
            "diskcache_status": "cached",
            "diskcache_dir": f"/tmp/cache/pipeline-K/component-c{i}",
            "summary": {"outputs": {f"x{i}": "int"}, "elapsed_seconds": 0.25},
            "captured": [{"name": f"x{i}", "type": "int", "value": str(i)}],
        })
    return {"identifier": "bench", "name": "bench.ipynb", "diskcache_dir": None,
            "python_requirements": ["pandas==2.2.2"], "graph": {"components": components}}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """A Jupyter Server with the extension, in its own process; its request log is read for the
    server-side time of each request."""

    def __init__(self, workdir):
        self.port, self.token = free_port(), secrets.token_hex(16)
        env = {**os.environ, "ZEB_QUILLO_TEMP_DIRECTORY": os.path.join(workdir, "tmp"),
               "JUPYTER_RUNTIME_DIR": os.path.join(workdir, "runtime")}
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "jupyter_server", "--no-browser", "--allow-root",
             f"--port={self.port}",
             f"--IdentityProvider.token={self.token}", f"--ServerApp.root_dir={workdir}",
             "--ServerApp.jpserver_extensions={'zeb_quillo': True}", "--ServerApp.log_level=DEBUG"],
            env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
        self.request_ms = []
        self.ready = threading.Event()
        threading.Thread(target=self._read_log, daemon=True).start()
        if not self.ready.wait(60):
            raise RuntimeError("server did not start")

    def _read_log(self):
        timing = re.compile(r"\b(\d{3}) POST /zeb-quillo/kernels/\S+ .*?([\d.]+)ms")
        for line in self.proc.stderr:
            if "is running at" in line:
                self.ready.set()
            m = timing.search(line)
            if m:
                self.request_ms.append(float(m.group(2)))

    def url(self, path, scheme="http"):
        return f"{scheme}://127.0.0.1:{self.port}/{path}"

    @property
    def headers(self):
        return {"Authorization": f"token {self.token}"}

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)


async def relay(server, rounds):
    client = tornado.httpclient.AsyncHTTPClient()

    async def fetch(path, method="GET", body=None):
        return await client.fetch(server.url(path), method=method, body=body,
                                  headers=server.headers, request_timeout=120)

    started = await fetch("api/kernels", "POST", json.dumps({"name": "python3"}))
    kernel = json.loads(started.body)["id"]
    conns = []
    for _ in range(CLIENTS):
        request = tornado.httpclient.HTTPRequest(server.url("zeb-quillo/events", "ws"),
                                                 headers=server.headers)
        conn = await tornado.websocket.websocket_connect(request, max_message_size=1 << 30)
        await conn.write_message(
            json.dumps({"procedure": "kernel:info", "msg": {"kernel_id": kernel}}))
        await conn.read_message()
        conns.append(conn)

    def event(pipeline):
        return json.dumps({"procedure": "pipeline:updated", "status": "successful", "msg": "",
                           "successful": pipeline})

    empty, full, revised = event(pipeline_map() | {"graph": {"components": []}}), event(
        pipeline_map()), event(pipeline_map(REVISED))
    results = {"1,000 added": [], f"{REVISED} revised": []}

    async def timed(body, label, expect_relay=True):
        mark = len(server.request_ms)
        start = time.perf_counter()
        reads = [asyncio.ensure_future(c.read_message()) for c in conns] if expect_relay else []
        await fetch(f"zeb-quillo/kernels/{kernel}", "POST", body)
        replied = time.perf_counter()
        texts = await asyncio.gather(*reads)
        last = time.perf_counter()
        while len(server.request_ms) <= mark:  # the log line may trail the reply
            await asyncio.sleep(0.001)
        if label:
            results[label].append((server.request_ms[mark], (replied - start) * 1000,
                                   (last - start) * 1000, len(texts[0]) if texts else 0))

    for r in range(rounds + 1):  # the first round warms up and is not counted
        await timed(empty, None, expect_relay=(r > 0))
        await timed(full, "1,000 added" if r else None)
        await timed(revised, f"{REVISED} revised" if r else None)
    for conn in conns:
        conn.close()
    await fetch(f"api/kernels/{kernel}", "DELETE")
    return results


def in_process(rounds):
    from py_graph_delta import py_get_graph_delta_info
    from zeb_quillo.server.misc.functions import get_graph_delta_info
    from zeb_quillo_core.misc.models import ZEBQuilloPipelineModel

    empty = ZEBQuilloPipelineModel(identifier="K")
    full = ZEBQuilloPipelineModel(**{**pipeline_map(), "identifier": "K"})
    revised = ZEBQuilloPipelineModel(**{**pipeline_map(REVISED), "identifier": "K"})
    # The two renditions must agree before their times mean anything.
    for prev, curr in ((empty, full), (full, revised)):
        native = get_graph_delta_info(prev, curr).dict()
        python = py_get_graph_delta_info(prev, curr).model_dump()
        assert json.dumps(native, sort_keys=True) == json.dumps(python, sort_keys=True)

    def best(fn):
        times = []
        for _ in range(rounds):
            start = time.perf_counter()
            fn()
            times.append((time.perf_counter() - start) * 1000)
        return min(times)

    rows = []
    for label, prev, curr in (("1,000 added", empty, full), (f"{REVISED} revised", full, revised)):
        native = best(lambda: get_graph_delta_info(prev, curr))
        python = best(lambda: py_get_graph_delta_info(prev, curr))
        native_json = best(lambda: json.dumps(get_graph_delta_info(prev, curr).dict()))
        python_json = best(lambda: json.dumps(py_get_graph_delta_info(prev, curr).model_dump()))
        rows.append((label, native, python, native_json, python_json))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="quillo-relay-bench-") as workdir:
        server = Server(workdir)
        try:
            results = asyncio.run(relay(server, args.rounds))
        finally:
            server.stop()

    print(f"Relay through a real server: {COMPONENTS} components, {CLIENTS} bound clients, "
          f"median of {args.rounds} events")
    print(f"{'event':<14}{'server ms':>11}{'POST round trip ms':>20}{'last client ms':>16}"
          f"{'event bytes':>13}")
    for label, rows in results.items():
        server_ms, reply_ms, last_ms, size = (statistics.median(col) for col in zip(*rows))
        print(f"{label:<14}{server_ms:>11.1f}{reply_ms:>20.1f}{last_ms:>16.1f}{size:>13.0f}")

    print()
    print("The diff in process, best of", args.rounds, "(ms)")
    print(f"{'event':<14}{'C++ diff':>10}{'Python diff':>13}{'ratio':>8}"
          f"{'C++ +JSON':>11}{'Python +JSON':>14}{'ratio':>8}")
    for label, native, python, native_json, python_json in in_process(args.rounds):
        print(f"{label:<14}{native:>10.2f}{python:>13.2f}{python / native:>7.1f}x"
              f"{native_json:>11.2f}{python_json:>14.2f}{python_json / native_json:>7.1f}x")


if __name__ == "__main__":
    main()
