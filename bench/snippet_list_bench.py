"""Snippet listing benchmark: a library of 2,000 snippets (20 categories of 100, each with a
definition of three parameters and a template) listed through a real Jupyter Server by the
compiled handler and by a plain-Python rendition of it (bench/py_snippet_list.py, same settings,
same pydantic models) in the same server, requests alternating between the two. Prints the
median server-side request time (from the server's request log) and round trip of each, and
their ratio; the two replies are checked to be the same bytes first.

    python bench/snippet_list_bench.py [--categories N] [--per-category N] [--rounds N]
"""

import argparse
import json
import os
import re
import statistics
import tempfile
import time
import urllib.request

from common import JupyterServer

ROUTES = {"compiled": "zeb-quillo/snippets", "plain Python": "bench/snippets-py"}


def make_library(root, categories, per_category):
    for c in range(categories):
        for s in range(per_category):
            folder = os.path.join(root, f"category-{c:02d}", f"snippet-{s:03d}")
            os.makedirs(folder)
            definition = {
                "display_name": f"Snippet {s} of category {c}",
                "description": "Loads a table, filters its rows and plots one column.",
                "parameters": {
                    "path": {"label": "File path", "description": "Where the table is.",
                             "required": True},
                    "column": {"label": "Column", "required": True},
                    "bins": {"label": "Bins", "description": "Number of bins."},
                },
            }
            with open(os.path.join(folder, "snippet.json"), "w", encoding="utf-8") as f:
                json.dump(definition, f, indent=2)
            with open(os.path.join(folder, "snippet.jinja"), "w", encoding="utf-8") as f:
                f.write("df = read({{ path | tojson }})\ndf[{{ column | tojson }}].hist()\n")
    return categories * per_category


class Server(JupyterServer):
    """A Jupyter Server with the extension and the plain-Python rendition, in its own process;
    its request log gives the server-side time of each request."""

    TIMING = re.compile(r"\b200 GET /(\S+) .*?([\d.]+)ms")

    def __init__(self, workdir, library):
        self.request_ms = {path: [] for path in ROUTES.values()}
        super().__init__(workdir, extensions=["py_snippet_list"],
                         env={"ZEB_QUILLO_SNIPPETS_DIR": library},
                         args=["--ServerApp.ip=127.0.0.1", "--ServerApp.port_retries=0",
                               "--ServerApp.log_level=DEBUG"])

    def log_line(self, line):
        m = self.TIMING.search(line)
        if m and m.group(1) in self.request_ms:
            self.request_ms[m.group(1)].append(float(m.group(2)))

    def get(self, path):
        request = urllib.request.Request(self.url(path), headers=self.headers)
        with urllib.request.urlopen(request, timeout=120) as response:
            return response.read()

    def server_ms(self, path, count):
        deadline = time.monotonic() + 10
        while len(self.request_ms[path]) < count and time.monotonic() < deadline:
            time.sleep(0.01)  # the log line may trail the reply
        return self.request_ms[path][-count:]



def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--categories", type=int, default=20)
    parser.add_argument("--per-category", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=30)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="quillo-snippet-bench-") as workdir:
        library = os.path.join(workdir, "library")
        count = make_library(library, args.categories, args.per_category)
        server = Server(workdir, library)
        try:
            bodies = {label: server.get(path) for label, path in ROUTES.items()}  # warm up
            assert bodies["compiled"] == bodies["plain Python"], "the two replies differ"
            assert sum(len(c["snippets"]) for c in json.loads(bodies["compiled"])["categories"]) \
                == count
            round_trip = {label: [] for label in ROUTES}
            for r in range(args.rounds):
                order = list(ROUTES.items()) if r % 2 == 0 else list(ROUTES.items())[::-1]
                for label, path in order:
                    start = time.perf_counter()
                    server.get(path)
                    round_trip[label].append((time.perf_counter() - start) * 1000)
            server_ms = {label: server.server_ms(path, args.rounds)
                         for label, path in ROUTES.items()}
        finally:
            server.stop()

    size = len(bodies["compiled"])
    print(f"Snippet listing of {count:,} snippets in {args.categories} categories through a real "
          f"server ({size:,} reply bytes), median of {args.rounds} requests each, alternating")
    print(f"{'handler':<14}{'server ms':>11}{'round trip ms':>15}")
    for label in ROUTES:
        print(f"{label:<14}{statistics.median(server_ms[label]):>11.1f}"
              f"{statistics.median(round_trip[label]):>15.1f}")
    ratio = statistics.median(server_ms["plain Python"]) / statistics.median(server_ms["compiled"])
    trip = (statistics.median(round_trip["plain Python"])
            / statistics.median(round_trip["compiled"]))
    print(f"ratio plain Python / compiled: {ratio:.2f}x server time, {trip:.2f}x round trip")


if __name__ == "__main__":
    main()
