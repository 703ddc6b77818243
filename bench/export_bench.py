"""Pipeline exchange benchmark: pipelines of 100 and 1,000 components, posted to the pipeline
store of a real Jupyter Server, downloaded as a Python script and as Tarmo YAML, and imported
back (the downloaded YAML through the Kubeflow Pipelines import, the product JSON through its
own import, both as component lists, and the product JSON as a notebook). Every request goes
once to the compiled handlers and once to a plain-Python rendition of the same handlers
(bench/py_exchange_handlers.py) registered in the same server, alternating; the replies must be
the same bytes. Prints the server's own request time from its log (the time the request holds
the server's event loop) as the median of the rounds, and the ratio.

    python bench/export_bench.py [--rounds N]
"""

import argparse
import asyncio
import json
import os
import re
import statistics
import sys
import tempfile
import time

import tornado.httpclient

from common import JupyterServer

SIZES = (100, 1000)


def pipeline_map(size):
    """A pipeline of `size` components, each with a few lines of code and one or two parents."""
    components = []
    for i in range(size):
        parents = [{"id": f"c{j}"} for j in sorted({i - 1, i // 2}) if 0 <= j < i]
        code = (f"import math\nx{i} = math.sqrt({i}) + len('component {i}')\n"
                f"def f{i}(v):\n    return v * {i}\ny{i} = f{i}(x{i})\n")
        components.append({"identifier": f"c{i}", "name": f"Cell {i}", "code": code,
                           "parents": parents, "execution_status": "successful",
                           "metadata": {"description": f"step {i}", "tags": ["etl"]}})
    return {"identifier": "bench", "name": "bench.ipynb", "python_requirements":
            ["pandas==2.2.2", "scikit-learn>=1.4"], "parameters": "alpha = 0.5\n",
            "graph": {"components": components}}


class Server(JupyterServer):
    """A Jupyter Server with the extension and the plain-Python rendition, in its own process;
    its request log gives the server-side time of each request."""

    TIMING = re.compile(r"\b\d{3} (?:GET|POST|DELETE) (/[^?\s]*)\S* .*?([\d.]+)ms")

    def __init__(self, workdir):
        self.times = []  # (path without query, ms)
        super().__init__(workdir, extensions=["py_exchange_handlers"],
                         args=["--ServerApp.log_level=DEBUG"])

    def log_line(self, line):
        m = self.TIMING.search(line)
        if m:
            self.times.append((m.group(1), float(m.group(2))))


async def run(server, rounds):
    client = tornado.httpclient.AsyncHTTPClient(max_body_size=1 << 30)
    headers = {"Authorization": f"token {server.token}"}

    sent = 0

    async def fetch(path, method="GET", body=None):
        nonlocal sent
        sent += 1
        return await client.fetch(server.url(path), method=method, body=body, headers=headers,
                                  request_timeout=300)

    async def timed(path, method="GET", body=None):
        """The reply body and the server's time for one request."""
        while len(server.times) < sent:  # log lines may trail their replies
            await asyncio.sleep(0.001)
        mark = len(server.times)
        response = await fetch(path, method, body)
        while len(server.times) <= mark:
            await asyncio.sleep(0.001)
        logged_path, ms = server.times[mark]
        assert logged_path == "/" + path.split("?")[0], (logged_path, path)
        return response.body, ms

    from zeb_quillo_core.misc.models import ZEBQuilloPipelineModel

    results = {}
    for size in SIZES:
        started = await fetch("api/kernels", "POST", json.dumps({"name": "python3"}))
        kernel = json.loads(started.body)["id"]
        pipeline = pipeline_map(size)
        event = {"procedure": "pipeline:updated", "status": "successful", "msg": "",
                 "successful": pipeline}
        await fetch(f"zeb-quillo/kernels/{kernel}", "POST", json.dumps(event))
        query = f"?kernel_id={kernel}&ipynb_name=work/bench.ipynb"
        exported = (await fetch("zeb-quillo/tarmo/pipeline/export" + query)).body.decode()
        product_json = json.dumps(ZEBQuilloPipelineModel(**pipeline).to_zebquillo_dict())

        operations = [
            ("script download", "pipeline/export/python" + query, "GET", None),
            ("YAML download", "tarmo/pipeline/export" + query, "GET", None),
            ("KFP YAML import (component list)", "pipeline/import/kfp", "POST",
             json.dumps({"kfp_yaml": exported})),
            ("product JSON import (component list)", "pipeline/import/quillo", "POST",
             json.dumps({"pipeline": product_json})),
            ("product JSON import (notebook)", "pipeline/import/quillo", "POST",
             json.dumps({"pipeline": product_json, "import_type": "ipynb"})),
        ]
        for label, path, method, body in operations:
            native_ms, python_ms = [], []
            for r in range(rounds + 1):  # the first round warms up and is not counted
                pair = [("zeb-quillo/" + path, native_ms), ("bench-py/" + path, python_ms)]
                if r % 2:
                    pair.reverse()
                replies = []
                for full_path, sink in pair:
                    reply, ms = await timed(full_path, method, body)
                    replies.append(reply)
                    if r:
                        sink.append(ms)
                # Both renditions must give the same reply before their times mean anything.
                assert replies[0] == replies[1], label
                assert b'"Success."' in replies[0] or method == "GET", replies[0][:200]
            results[(size, label)] = (statistics.median(native_ms), statistics.median(python_ms),
                                      len(replies[0]))
            print(f"{size} components, {label}: done", file=sys.stderr, flush=True)
        await fetch(f"api/kernels/{kernel}", "DELETE")
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="quillo-export-bench-") as workdir:
        os.makedirs(os.path.join(workdir, "work"))
        server = Server(workdir)
        try:
            start = time.perf_counter()
            results = asyncio.run(run(server, args.rounds))
            elapsed = time.perf_counter() - start
        finally:
            server.stop()

    print(f"Server time per request (median of {args.rounds}, ms): compiled handlers against a "
          f"plain-Python rendition in the same server ({elapsed:.0f} s in all)")
    print(f"{'components':>10}  {'request':<38}{'C++ ms':>9}{'Python ms':>11}{'ratio':>8}"
          f"{'reply bytes':>13}")
    for (size, label), (native, python, size_bytes) in results.items():
        print(f"{size:>10,}  {label:<38}{native:>9.1f}{python:>11.1f}{python / native:>7.2f}x"
              f"{size_bytes:>13,}")


if __name__ == "__main__":
    main()
