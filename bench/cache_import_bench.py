"""Cache import benchmark: the unpacking thread against tar, pigz | tar and Python's tarfile, and
the size report's folder walk against du.

    python bench/cache_import_bench.py [--size-mib 1024] [--rounds 3] [--files 200000]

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

Needs pigz and GNU tar on PATH (apt-get install pigz).
"""

import argparse
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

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


def bench_size_report(work, files):
    from zeb_quillo.server.misc.functions import get_dir_size

    root = os.path.join(work, "size-root")
    per = 1000
    for i in range(files):
        folder = os.path.join(root, f"pipeline-{i // (per * 20)}", f"component-{(i // per) % 20}")
        if i % per == 0:
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"f{i}"), "wb") as f:
            f.write(b"x" * (i % 2048))
    best = {"get_dir_size (size report)": float("inf"), "du -sb": float("inf")}
    for r in range(5):
        for name in (list(best) if r % 2 == 0 else list(best)[::-1]):
            start = time.perf_counter()
            if name == "du -sb":
                subprocess.run(["du", "-sb", root], check=True, capture_output=True)
            else:
                get_dir_size(path=root)
            best[name] = min(best[name], time.perf_counter() - start)
    print(f"\nsize report over {files:,} files (best of 5, warm caches)")
    print("| tool | ms |")
    print("|---|---|")
    for name, seconds in best.items():
        print(f"| {name} | {seconds * 1000:.1f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--files", type=int, default=200_000)
    parser.add_argument("--work", default=None, help="folder for the generated data")
    args = parser.parse_args()
    for program in ("tar", "pigz", "du"):
        if shutil.which(program) is None:
            sys.exit(f"{program} is needed on PATH")
    work = tempfile.mkdtemp(prefix="quillo-import-bench-", dir=args.work)
    try:
        src = os.path.join(work, "cache")
        ids = generate_cache(src, args.size_mib)
        print(f"cache: {args.size_mib} MiB in {len(ids)} component folders; "
              f"{os.cpu_count()} cores")
        exported = os.path.join(work, "export-layout.tar.gz")
        pack_with_tar_and_pigz(src, ids, exported)
        written_by_tarfile = os.path.join(work, "tarfile.tar.gz")
        pack_with_tarfile(src, ids, written_by_tarfile)
        shutil.rmtree(src)
        bench_archive("archive in the export's layout (GNU tar, pax, pigz -9)", exported, work,
                      ids, args.rounds)
        bench_archive("archive written by Python's tarfile (w:gz)", written_by_tarfile, work, ids,
                      args.rounds)
        bench_size_report(work, args.files)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
