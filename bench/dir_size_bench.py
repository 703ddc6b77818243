"""Folder size benchmark: `get_dir_size` against `du -sb` on a generated tree of at least
100,000 files (the same tree, warm file-system caches, best of several runs each).

    python bench/dir_size_bench.py [--files N] [--runs N]

`du -sb` also counts the folders' own sizes, so its total is larger than the sum of the files;
the times compare the same walk over the same entries.
"""

import argparse
import os
import random
import subprocess
import tempfile
import time

from zeb_quillo.server.misc import get_dir_size


def make_tree(root, files):
    """Folders 3 levels deep, 100 files each, sizes 0 to 2 KiB, a few links to files."""
    rng = random.Random(7)
    made = 0
    top = 0
    while made < files:
        for mid in range(10):
            folder = os.path.join(root, f"t{top}", f"m{mid}", "leaf")
            os.makedirs(folder)
            for i in range(100):
                with open(os.path.join(folder, f"f{i}.bin"), "wb") as f:
                    f.write(b"x" * rng.randint(0, 2048))
            os.symlink(os.path.join(folder, "f0.bin"), os.path.join(folder, "link"))
            made += 100
        top += 1
    return made


def best(runs, fn):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times) * 1000, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="quillo-dir-size-bench-") as root:
        files = make_tree(root, args.files)
        du = ["du", "-sb", root]
        subprocess.run(du, check=True, capture_output=True)  # warm the caches
        native_ms, native_total = best(args.runs, lambda: get_dir_size(path=root))
        du_ms, du_out = best(args.runs, lambda: subprocess.run(du, check=True, capture_output=True))
        du_total = int(du_out.stdout.split()[0])
    print(f"Folder size of a tree of {files:,} files (best of {args.runs})")
    print(f"{'tool':<16}{'ms':>10}{'bytes':>14}")
    print(f"{'get_dir_size':<16}{native_ms:>10.1f}{native_total:>14,}")
    print(f"{'du -sb':<16}{du_ms:>10.1f}{du_total:>14,}")
    print(f"ratio du / get_dir_size: {du_ms / native_ms:.2f}x")


if __name__ == "__main__":
    main()
