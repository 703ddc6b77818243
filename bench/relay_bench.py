"""Relay benchmark: the compiled pipeline store against a plain-Python handler of the same job
(bench/py_relay.py), both mounted in one real Jupyter Server, with 20 WebSocket clients bound to
a real kernel. Runs are interleaved (compiled, Python, compiled, ...) so both see the same machine
load. For each case it prints the median and p90 of the time from sending the POST until the
last client has the event, the server's own request time (from its request log: how long the
event loop was held), and the ratio Python / compiled. Both relays must deliver the same bytes.

Cases: a 1,000-component pipeline posted after an empty one (1,000 added); 10 of 1,000
components revised; 1 of 10,000 revised; 1 of 100,000 revised (the re-post of a large pipeline
after one cell ran).

    python bench/relay_bench.py [--rounds N] [--large-rounds N] [--cases all|small|large]
"""

import argparse
import asyncio
import json
import re
import statistics
import tempfile
import time

import tornado.httpclient
import tornado.websocket

from common import JupyterServer

CLIENTS = 20


def component(i, status="successful"):
    parents = [{"id": f"c{j}"} for j in (i - 1, i // 2) if 0 <= j < i]
    return json.dumps({
        "identifier": f"c{i}", "name": f"Cell {i}", "code": f"x{i} = x{max(i - 1, 0)} + 1",
        "metadata": {"description": f"step {i}", "tags": ["etl", f"t{i % 7}"], "cell_index": i},
        "parents": parents, "execution_status": status, "diskcache_status": "cached",
        "diskcache_dir": f"/tmp/cache/pipeline-K/component-c{i}",
        "summary": {"outputs": {f"x{i}": "int"}, "elapsed_seconds": 0.25},
        "captured": [{"name": f"x{i}", "type": "int", "value": str(i)}],
    })


class Pipelines:
    """Event texts of one pipeline size, built from per-component texts, so the components a
    producer did not change are the same bytes in every event (as a producer that serialises
    each cell's record the same way sends them)."""

    def __init__(self, size):
        self.size = size
        self.texts = [component(i) for i in range(size)]

    def event(self, revised=()):
        texts = list(self.texts)
        for i in revised:
            texts[i] = component(i, "running")
        return ('{"procedure": "pipeline:updated", "status": "successful", "msg": "", '
                '"successful": {"identifier": "bench", "name": "bench.ipynb", '
                '"diskcache_dir": null, "python_requirements": ["pandas==2.2.2"], '
                '"graph": {"components": [' + ", ".join(texts) + ']}}}')

    @staticmethod
    def empty():
        return ('{"procedure": "pipeline:updated", "status": "successful", "msg": "", '
                '"successful": {"identifier": "bench", "graph": {"components": []}}}')


class Server(JupyterServer):
    """A Jupyter Server with the extension and the plain-Python handler, in its own process; its
    request log gives the server-side time of each POST."""

    TIMING = re.compile(r"\b(\d{3}) POST /(?:zeb-quillo|py-relay)/kernels/\S+ .*?([\d.]+)ms")

    def __init__(self, workdir):
        self.request_ms = []
        super().__init__(workdir, extensions=["py_relay"],
                         args=["--ServerApp.port_retries=0", "--ServerApp.log_level=DEBUG"])

    def log_line(self, line):
        m = self.TIMING.search(line)
        if m:
            self.request_ms.append(float(m.group(2)))


ROUTES = {"compiled": "zeb-quillo/kernels", "python": "py-relay/kernels"}


async def relay(server, rounds, large_rounds, cases):
    client = tornado.httpclient.AsyncHTTPClient(max_body_size=1 << 31)

    async def fetch(path, method="GET", body=None):
        return await client.fetch(server.url(path), method=method, body=body,
                                  headers=server.headers, request_timeout=600)

    async def start_kernel():
        started = await fetch("api/kernels", "POST", json.dumps({"name": "python3"}))
        return json.loads(started.body)["id"]

    kernels = [await start_kernel()]
    conns = []
    for _ in range(CLIENTS):
        request = tornado.httpclient.HTTPRequest(server.url("zeb-quillo/events", "ws"),
                                                 headers=server.headers)
        conns.append(await tornado.websocket.websocket_connect(request, max_message_size=1 << 31))

    async def bind(kernel):
        for conn in conns:
            await conn.write_message(
                json.dumps({"procedure": "kernel:info", "msg": {"kernel_id": kernel}}))
            await conn.read_message()

    posted = [0]

    async def logged():
        """Waits for the request-log line of every POST sent so far (it may trail the reply)."""
        while len(server.request_ms) < posted[0]:
            await asyncio.sleep(0.001)

    async def setup(handler, kernel, body, listening=True):
        """A POST that is not measured; what it relays is read off the clients."""
        posted[0] += 1
        reply = await fetch(f"{ROUTES[handler]}/{kernel}", "POST", body)
        assert reply.code == 200, (handler, reply.code)
        if reply.body and listening:
            await asyncio.gather(*(c.read_message() for c in conns))
        await logged()

    async def post(handler, kernel, body):
        """POST-to-last-client ms, server ms, and the text the clients got."""
        await logged()
        mark = posted[0]
        posted[0] += 1
        reads = [asyncio.ensure_future(c.read_message()) for c in conns]
        start = time.perf_counter()
        reply = await fetch(f"{ROUTES[handler]}/{kernel}", "POST", body)
        texts = await asyncio.gather(*reads)
        last = time.perf_counter()
        assert reply.code == 200 and reply.body, (handler, reply.code)
        assert len(set(texts)) == 1
        await logged()
        return (last - start) * 1000, server.request_ms[mark], texts[0] if texts else None

    results = {}

    setup_post = setup

    async def case(label, kernel, setup, measured, count):
        rows = {"compiled": [], "python": []}
        for r in range(count + 1):  # the first round warms up and is not counted
            order = ("compiled", "python") if r % 2 == 0 else ("python", "compiled")
            texts = {}
            for handler in order:
                for body in setup:
                    await setup_post(handler, kernel, body)
                last_ms, server_ms, texts[handler] = await post(handler, kernel, measured)
                if r:
                    rows[handler].append((last_ms, server_ms))
            assert texts["compiled"] == texts["python"], f"{label}: the relays differ"
        results[label] = rows

    await bind(kernels[0])
    if "small" in cases:
        p1k = Pipelines(1_000)
        await case("1,000 added", kernels[0], [p1k.empty()], p1k.event(), rounds)
        await case("10 of 1,000 revised", kernels[0], [p1k.event()], p1k.event(range(10)),
                   rounds)
        p10k = Pipelines(10_000)
        await case("1 of 10,000 revised", kernels[0], [p10k.event()], p10k.event([5_000]),
                   rounds)
    if "large" not in cases:
        for conn in conns:
            conn.close()
        await fetch(f"api/kernels/{kernels[0]}", "DELETE")
        return results

    # The large pipeline's first post (100,000 added) is sent to a kernel no client listens to;
    # the clients bind to it for the re-posts only.
    kernels.append(await start_kernel())
    p100k = Pipelines(100_000)
    base, changed = p100k.event(), p100k.event([50_000])
    for handler in ROUTES:
        await setup_post(handler, kernels[1], base, listening=False)
    await bind(kernels[1])
    await case("1 of 100,000 revised", kernels[1], [base], changed, large_rounds)

    for conn in conns:
        conn.close()
    for kernel in kernels:
        await fetch(f"api/kernels/{kernel}", "DELETE")
    return results


def p90(values):
    values = sorted(values)
    return values[min(len(values) - 1, round(0.9 * (len(values) - 1)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--large-rounds", type=int, default=5)
    parser.add_argument("--cases", choices=["all", "small", "large"], default="all",
                        help="small: up to 10,000 components; large: 100,000")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="quillo-relay-bench-") as workdir:
        server = Server(workdir)
        try:
            cases = {"small", "large"} if args.cases == "all" else {args.cases}
            results = asyncio.run(relay(server, args.rounds, args.large_rounds, cases))
        finally:
            server.stop()

    print(f"Relay through one Jupyter Server, {CLIENTS} bound clients; POST to last client (ms) "
          f"and the server's request time (ms), compiled against plain Python")
    print(f"{'case':<22}{'handler':<10}{'median':>9}{'p90':>9}{'server median':>15}"
          f"{'server p90':>12}")
    for label, rows in results.items():
        medians = {}
        for handler, values in rows.items():
            last = [v[0] for v in values]
            srv = [v[1] for v in values]
            medians[handler] = statistics.median(last)
            print(f"{label:<22}{handler:<10}{statistics.median(last):>9.1f}{p90(last):>9.1f}"
                  f"{statistics.median(srv):>15.1f}{p90(srv):>12.1f}")
        print(f"{'':<22}{'ratio':<10}{medians['python'] / medians['compiled']:>8.1f}x")


if __name__ == "__main__":
    main()
