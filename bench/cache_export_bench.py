"""Cache export benchmark.

1. The packing thread alone against what a user would otherwise run on the same cores, on a
   generated cache (CSV text, float arrays, random bytes, thousands of small files), warm file
   caches, the commands alternated in each round:
     - `tar -cf - ... | pigz -9`
     - `tar -cf - ... | gzip -9` (what `tar -czf` runs, at level 9)
     - Python's tarfile "w:gz" (level 9)
   GNU tar writes the pax format here, as the packer does, so the sizes compare the same
   container.
2. The whole export through a real Jupyter Server (a running kernel, its pipeline posted to the
   pipeline store, GET of the export read by a client), with the server's peak resident memory
   above its resident memory before the export; once with a client that reads at once and once
   with a client that waits 5 s after the headers before it reads.

    python bench/cache_export_bench.py [--size-mib 1024] [--server-sizes-mib 1024,4096]
                                       [--rounds 3] [--skip-tarfile]

Needs pigz on PATH (Debian: apt-get install pigz).
"""

import argparse
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import urllib.request

from common import JupyterServer, proc_status, reset_peak
from zeb_quillo.server.misc.cache_packer import CacheCompressThread

MIB = 1 << 20


# ---- the cache ----------------------------------------------------------------------------------

def csv_chunks(rng, count):
    chunks = []
    for _ in range(count):
        rows = []
        size = 0
        while size < MIB:
            row = (f"{rng.randrange(10**6)},{rng.random():.6f},{rng.choice(['a', 'bb', 'ccc'])},"
                   f"{rng.gauss(0, 50):.3f},2024-0{rng.randrange(1, 10)}-1{rng.randrange(10)}\n")
            rows.append(row)
            size += len(row)
        chunks.append("".join(rows).encode()[:MIB])
    return chunks


def float_chunks(rng, count):
    chunks = []
    for _ in range(count):
        value = 0.0
        values = []
        for _ in range(MIB // 8):
            value += rng.gauss(0, 1)
            values.append(round(value, 3))
        chunks.append(struct.pack(f"<{len(values)}d", *values))
    return chunks


def write_blocks(path, chunks, mib):
    with open(path, "wb") as f:
        for i in range(mib):
            f.write(chunks[i % len(chunks)])


def make_cache(root, size_mib):
    """Four component folders: 40% CSV, 30% float arrays, 20% random bytes, 10% small files."""
    rng = random.Random(20240601)
    csv = csv_chunks(rng, 24)
    floats = float_chunks(rng, 12)
    folders = {}
    for name in ("c-csv", "c-floats", "c-random", "c-small"):
        folders[name] = os.path.join(root, name)
        os.makedirs(folders[name])
    csv_mib, float_mib = size_mib * 4 // 10, size_mib * 3 // 10
    random_mib = size_mib * 2 // 10
    for i, share in enumerate((csv_mib // 2, csv_mib - csv_mib // 2)):
        write_blocks(os.path.join(folders["c-csv"], f"table-{i}.csv"), csv[i::2], share)
    write_blocks(os.path.join(folders["c-floats"], "array.npy"), floats, float_mib)
    with open(os.path.join(folders["c-random"], "model.bin"), "wb") as f:
        for _ in range(random_mib):
            f.write(os.urandom(MIB))
    small_bytes = (size_mib - csv_mib - float_mib - random_mib) * MIB
    made = 0
    index = 0
    while made < small_bytes:
        folder = os.path.join(folders["c-small"], f"part-{index // 500:03d}")
        os.makedirs(folder, exist_ok=True)
        size = rng.randrange(1024, 64 * 1024)
        body = json.dumps({"step": index, "values": [rng.random() for _ in range(size // 24)]})
        with open(os.path.join(folder, f"item-{index:06d}.json"), "w") as f:
            f.write(body)
        made += len(body)
        index += 1
    with open(os.path.join(root, "pipeline.json"), "w") as f:
        f.write(json.dumps({name: {"component_name": name} for name in folders}))
    return folders, index


def tree_bytes(root):
    total = 0
    for folder, _, files in os.walk(root):
        total += sum(os.lstat(os.path.join(folder, name)).st_size for name in files)
    return total


# ---- packing alone ------------------------------------------------------------------------------

def run_packer(root, folders, out):
    thread = CacheCompressThread(
        tarfile_path=out,
        pipeline_info={"filepath": os.path.join(root, "pipeline.json"), "arcname": "pipeline.json"},
        cache_info=[{"dirpath": path, "arcname": "component-" + name}
                    for name, path in folders.items()])
    thread.start()
    thread.join()
    if thread._error is not None:
        raise RuntimeError(thread._error)


def shell(command):
    subprocess.run(["bash", "-c", "set -o pipefail; " + command], check=True)


def tar_paths(folders):
    return "pipeline.json " + " ".join(folders)


def run_pigz(root, folders, out):
    shell(f"tar --format=pax -C {root} -cf - {tar_paths(folders)} | pigz -9 > {out}")


def run_gzip(root, folders, out):
    shell(f"tar --format=pax -C {root} -cf - {tar_paths(folders)} | gzip -9 > {out}")


def run_tarfile(root, folders, out):
    with tarfile.open(out, "w:gz", compresslevel=9, format=tarfile.PAX_FORMAT) as tar:
        tar.add(os.path.join(root, "pipeline.json"), arcname="pipeline.json")
        for name, path in folders.items():
            tar.add(path, arcname=name)


def timed(fn, *args):
    start = time.perf_counter()
    fn(*args)
    return time.perf_counter() - start


def packing_table(root, folders, out_dir, rounds, with_tarfile):
    tools = [("packing thread", run_packer), ("tar + pigz -9", run_pigz),
             ("tar + gzip -9", run_gzip)]
    times = {name: [] for name, _ in tools}
    sizes = {}
    for r in range(rounds):
        order = tools[r % len(tools):] + tools[:r % len(tools)]  # alternate who goes first
        for name, fn in order:
            out = os.path.join(out_dir, name.replace(" ", "_").replace("+", "") + ".tar.gz")
            times[name].append(timed(fn, root, folders, out))
            sizes[name] = os.path.getsize(out)
            os.remove(out)
    if with_tarfile:
        out = os.path.join(out_dir, "tarfile.tar.gz")
        times["tarfile w:gz"] = [timed(run_tarfile, root, folders, out)]
        sizes["tarfile w:gz"] = os.path.getsize(out)
        os.remove(out)
    return times, sizes


# ---- the whole export through a server ----------------------------------------------------------

class Server(JupyterServer):
    def __init__(self, work):
        super().__init__(work, args=["--ServerApp.ip=127.0.0.1"])

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                     method=method, headers=self.headers)
        with urllib.request.urlopen(req) as response:
            return json.loads(response.read() or b"null")


def export_through_server(server, folders, pause):
    kernel = server.request("POST", "/api/kernels", {"name": "python3"})["id"]
    components = [{"identifier": name, "name": name, "execution_status": "successful",
                   "diskcache_status": "cached", "diskcache_dir": path}
                  for name, path in folders.items()]
    server.request("POST", f"/zeb-quillo/kernels/{kernel}",
                   {"procedure": "pipeline:updated", "status": "successful", "msg": "",
                    "successful": {"identifier": kernel, "graph": {"components": components}}})
    pid = server.proc.pid
    before = int(proc_status(pid)["VmRSS"]) * 1024
    reset_peak(pid)
    start = time.perf_counter()
    req = urllib.request.Request(
        f"http://127.0.0.1:{server.port}/zeb-quillo/cache/export?kernel_id={kernel}"
        "&ipynb_name=bench.ipynb", headers={"Authorization": f"token {server.token}"})
    received = 0
    with urllib.request.urlopen(req) as response:
        headers_at = time.perf_counter() - start
        if pause:
            time.sleep(pause)
        while True:
            chunk = response.read(MIB)
            if not chunk:
                break
            received += len(chunk)
    total = time.perf_counter() - start
    peak = int(proc_status(pid)["VmHWM"]) * 1024
    server.request("DELETE", f"/api/kernels/{kernel}")
    return headers_at, total, received, max(0, peak - before)


# ---- main ---------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--server-sizes-mib", default="1024,4096")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--skip-tarfile", action="store_true")
    parser.add_argument("--work", default=None, help="folder for the generated caches")
    args = parser.parse_args()
    if shutil.which("pigz") is None:
        sys.exit("pigz is not installed")

    work = tempfile.mkdtemp(prefix="quillo-export-bench-", dir=args.work)
    try:
        root = os.path.join(work, f"cache-{args.size_mib}")
        folders, small = make_cache(root, args.size_mib)
        shell(f"tar -C {root} -cf /dev/null .")  # warm the caches
        data = tree_bytes(root)
        times, sizes = packing_table(root, folders, work, args.rounds, not args.skip_tarfile)
        cpus = len(os.sched_getaffinity(0))
        print(f"Packing {data / MIB:,.0f} MiB ({small:,} small files) on {cpus} CPUs, "
              f"best of {args.rounds} alternated rounds (tarfile: one run)")
        base_t, base_s = min(times["tar + pigz -9"]), sizes["tar + pigz -9"]
        print(f"| tool | s | MiB/s | archive bytes | time vs pigz | size vs pigz |")
        print("|---|---|---|---|---|---|")
        for name in times:
            t = min(times[name])
            print(f"| {name} | {t:.2f} | {data / MIB / t:,.0f} | {sizes[name]:,} | "
                  f"{t / base_t:.2f}x | {100 * (sizes[name] / base_s - 1):+.2f}% |")

        server = Server(work)
        try:
            print("\nWhole export through a real server (GET until the last byte)")
            print("| cache MiB | client | loop held s (to headers) | total s | archive MiB | "
                  "server peak growth MiB |")
            print("|---|---|---|---|---|---|")
            for size in [int(s) for s in args.server_sizes_mib.split(",") if s]:
                if size == args.size_mib:
                    cache_folders = folders
                else:
                    other = os.path.join(work, f"cache-{size}")
                    cache_folders, _ = make_cache(other, size)
                for label, pause in (("reads at once", 0), ("waits 5 s", 5)):
                    at, total, received, growth = export_through_server(server, cache_folders,
                                                                        pause)
                    print(f"| {size:,} | {label} | {at:.2f} | {total:.2f} | "
                          f"{received / MIB:,.0f} | {growth / MIB:.1f} |")
                if size != args.size_mib:
                    shutil.rmtree(os.path.join(work, f"cache-{size}"))
        finally:
            server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
