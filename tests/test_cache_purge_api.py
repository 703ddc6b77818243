"""The cache clear through a real server."""

import json
import os
import subprocess

import pytest

from zeb_quillo.server.handlers.cache import cache_purge_api
from zeb_quillo.server.misc import cache_unpacker


@pytest.fixture
def app_dir(tmp_path, monkeypatch):
    app = tmp_path / "app"
    monkeypatch.setattr(cache_purge_api, "APP_TEMP_DIRECTORY", str(app))
    return app


async def clear(jp_fetch):
    reply = await jp_fetch("zeb-quillo", "cache", "clear", method="POST", body=b"",
                           raise_error=False)
    assert int(reply.headers["Content-Length"]) == len(reply.body)
    return reply.code, json.loads(reply.body)


async def test_clear_empties_the_cache_root_and_makes_it_again(jp_fetch, app_dir):
    # Neither the root nor the product's folder exists yet.
    assert await clear(jp_fetch) == (206, {"message": "Success"})
    root = app_dir / "pipelines"
    assert root.is_dir() and os.listdir(root) == []

    (root / "pipeline-k" / "component-a" / "deep").mkdir(parents=True)
    (root / "pipeline-k" / "component-a" / "deep" / "f").write_bytes(b"f")
    assert await clear(jp_fetch) == (206, {"message": "Success"})
    assert os.listdir(root) == []


async def test_links_inside_the_root_are_removed_not_followed(jp_fetch, app_dir, tmp_path):
    outside = tmp_path / "outside"
    (outside / "sub").mkdir(parents=True)
    (outside / "sub" / "precious").write_bytes(b"keep")
    root = app_dir / "pipelines"
    (root / "pipeline-k").mkdir(parents=True)
    os.symlink(outside, root / "pipeline-k" / "component-a")
    os.symlink(outside / "sub" / "precious", root / "file-link")
    assert await clear(jp_fetch) == (206, {"message": "Success"})
    assert os.listdir(root) == []
    assert (outside / "sub" / "precious").read_bytes() == b"keep"


def make_immutable(path):
    """Sets the immutable attribute on `path`, or skips the test saying why it cannot."""
    done = subprocess.run(["chattr", "+i", str(path)], capture_output=True, text=True)
    if done.returncode != 0:
        if "Operation not permitted" in done.stderr:
            pytest.skip("this user may not set the immutable attribute (it takes the "
                        "CAP_LINUX_IMMUTABLE capability)")
        pytest.skip("this file system has no immutable attribute: " + done.stderr.strip())


def release_immutable(root):
    for dirpath, dirnames, _ in os.walk(root):
        for name in dirnames:
            subprocess.run(["chattr", "-i", os.path.join(dirpath, name)], capture_output=True)


async def test_the_root_is_moved_aside_and_what_cannot_be_removed_stays_aside(jp_fetch, app_dir):
    root = app_dir / "pipelines"
    stuck = root / "pipeline-k" / "stuck"
    stuck.mkdir(parents=True)
    (root / "pipeline-k" / "loose").write_bytes(b"x")
    make_immutable(stuck)
    try:
        # The reply does not wait for the removal: the root is empty at once.
        assert await clear(jp_fetch) == (206, {"message": "Success"})
        assert os.listdir(root) == []
        assert cache_unpacker._wait_for_removals(60)
        # What the removal could not take stays aside, out of the cache root, for the next start.
        (aside,) = [n for n in os.listdir(app_dir) if n != "pipelines"]
        assert aside.startswith(".pipelines.old-")
        assert os.listdir(app_dir / aside / "pipeline-k") == ["stuck"]
    finally:
        release_immutable(app_dir)


@pytest.fixture
def mounted_root(app_dir):
    """The cache root as a mount point of its own, which cannot be moved aside."""
    root = app_dir / "pipelines"
    root.mkdir(parents=True)
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", str(root)],
                          capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + made.stderr.strip())
    yield root
    subprocess.run(["umount", "-l", str(root)], check=True)


@pytest.mark.parametrize("stuck, message", [
    (False, "Success"),
    (True, "Cache files were not completely removed."),
], ids=["all removed", "something stays"])
async def test_a_root_that_cannot_be_moved_is_emptied_in_place(jp_fetch, mounted_root, stuck,
                                                               message):
    (mounted_root / "pipeline-k" / "component-a").mkdir(parents=True)
    (mounted_root / "pipeline-k" / "component-a" / "f").write_bytes(b"f")
    if stuck:
        (mounted_root / "pipeline-j" / "stuck").mkdir(parents=True)
        make_immutable(mounted_root / "pipeline-j" / "stuck")
    try:
        assert await clear(jp_fetch) == (206, {"message": message})
        assert os.path.ismount(mounted_root)
        # What could not be removed stays set aside in the root, for the next start to remove.
        left = os.listdir(mounted_root)
        if stuck:
            (aside,) = left
            assert aside.startswith(".pipelines.old-")
            assert os.listdir(mounted_root / aside) == ["pipeline-j"]
        else:
            assert left == []
    finally:
        release_immutable(mounted_root)


async def test_a_root_that_is_a_link_is_left_alone(jp_fetch, app_dir, tmp_path):
    target = tmp_path / "elsewhere"
    (target / "pipeline-k").mkdir(parents=True)
    app_dir.mkdir()
    (app_dir / "pipelines").symlink_to(target)
    assert await clear(jp_fetch) == (206, {"message": "Cache files were not completely removed."})
    assert os.readlink(app_dir / "pipelines") == str(target)
    assert os.listdir(target) == ["pipeline-k"]
