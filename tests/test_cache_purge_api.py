"""The cache clear through a real server."""

import json
import os
import subprocess

import pytest

from zeb_quillo.server.handlers.cache import cache_purge_api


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


async def test_what_cannot_be_removed_stays(jp_fetch, app_dir):
    root = app_dir / "pipelines"
    stuck = root / "pipeline-k" / "stuck"
    stuck.mkdir(parents=True)
    (root / "pipeline-k" / "loose").write_bytes(b"x")
    # An immutable file cannot be removed even by root.
    if subprocess.run(["chattr", "+i", str(stuck)], capture_output=True).returncode != 0:
        pytest.skip("this file system has no immutable attribute")
    try:
        assert await clear(jp_fetch) == (
            206, {"message": "Cache files were not completely removed."})
        assert stuck.is_dir() and not (root / "pipeline-k" / "loose").exists()
    finally:
        subprocess.run(["chattr", "-i", str(stuck)], check=True)
