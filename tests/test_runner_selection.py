"""The second pass of scripts/test.sh (inside the overlay of the root) runs only the tests marked
root_overlay, whatever selection the user's arguments make; the arguments still narrow it."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).parent


def collect(args, inside_overlay):
    env = dict(os.environ)
    env.pop("QUILLO_ROOT_OVERLAY", None)
    if inside_overlay:
        env["QUILLO_ROOT_OVERLAY"] = "collect-only"
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider", *args],
        cwd=TESTS.parent, env=env, capture_output=True, text=True, timeout=120,
    )
    ids = [line for line in done.stdout.splitlines() if "::" in line]
    return done.returncode, ids


@pytest.mark.parametrize("args", [
    [],
    ["-m", "not slow"],
    ["-m", "slow or not slow"],
    ["-k", "env or update"],
    ["tests/root_overlay", "tests/test_routes.py"],
])
def test_overlay_pass_keeps_only_overlay_tests(args):
    status, ids = collect(args, inside_overlay=True)
    assert status == 0
    assert ids and all(i.startswith("tests/root_overlay/") for i in ids)


def test_overlay_pass_with_no_overlay_test_selected_collects_nothing():
    status, ids = collect(["tests/test_routes.py"], inside_overlay=True)
    assert (status, ids) == (5, [])


def test_first_pass_is_not_narrowed():
    _, ids = collect(["-m", "not slow", "tests/test_routes.py", "tests/root_overlay"],
                     inside_overlay=False)
    assert any(i.startswith("tests/test_routes.py") for i in ids)
    assert any(i.startswith("tests/root_overlay/") for i in ids)
