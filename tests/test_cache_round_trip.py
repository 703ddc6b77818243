"""A cache exported by the server and imported back through the server comes back whole."""

import json
import os

import pytest

from conftest import multipart
from zeb_quillo.server.handlers.cache import cache_inbound_api
from zeb_quillo.server.handlers.graph_sync_api import dag_cabinet
from zeb_quillo_core.misc.models import ZEBQuilloPipelineModel

KERNEL = "k-round"
OLD = 1_600_000_000


@pytest.fixture
def cache(tmp_path, monkeypatch):
    """A kernel's stored pipeline whose two components have caches in the usual place."""
    monkeypatch.setattr(cache_inbound_api, "APP_TEMP_DIRECTORY", str(tmp_path))
    target = tmp_path / "pipelines" / ("pipeline-" + KERNEL)
    a = target / "component-a"
    b = target / "component-b"
    (a / "nested" / "deeper").mkdir(parents=True)
    b.mkdir(parents=True)
    (a / "frame.parquet").write_bytes(os.urandom(300_000))
    (a / "nested" / "deeper" / "données.csv").write_text("x,y\n1,2\n", encoding="utf-8")
    (a / "empty").write_bytes(b"")
    (b / "model.bin").write_bytes(b"weights" * 1000)
    os.link(b / "model.bin", b / "model-copy.bin")
    for n, path in enumerate(sorted(target.rglob("*"), reverse=True)):
        os.utime(path, (OLD + n, OLD + n), follow_symlinks=False)
    dag_cabinet.clear()
    dag_cabinet[KERNEL] = ZEBQuilloPipelineModel(identifier=KERNEL, graph={"components": [
        {"identifier": "a", "name": "Load", "code": "df = load()", "execution_status": "successful",
         "diskcache_status": "cached", "diskcache_dir": str(a)},
        {"identifier": "b", "name": "Train", "code": "m = fit(df)", "parents": [{"id": "a"}],
         "execution_status": "successful", "diskcache_status": "cached", "diskcache_dir": str(b)},
    ]})
    yield target
    dag_cabinet.clear()


def snapshot(target):
    """Every entry below the target: kind, content, modification time (whole seconds)."""
    entries = {}
    for path in sorted(target.rglob("*")):
        info = path.lstat()
        kind = "dir" if path.is_dir() else "file"
        entries[str(path.relative_to(target))] = (
            kind, path.read_bytes() if kind == "file" else None, int(info.st_mtime))
    return entries


async def test_export_then_import_restores_every_file_name_and_time(jp_fetch, cache):
    before = snapshot(cache)
    exported = await jp_fetch("zeb-quillo", "cache", "export",
                              params={"kernel_id": KERNEL, "ipynb_name": "work/churn.ipynb"})
    assert exported.code == 200

    # The caches are lost, then brought back from the downloaded archive.
    for path in sorted(cache.rglob("*"), reverse=True):
        path.rmdir() if path.is_dir() else path.unlink()
    body, headers = multipart({"kernel_id": KERNEL}, {"cache_archive": exported.body})
    imported = await jp_fetch("zeb-quillo", "cache", "import", method="POST", body=body,
                              headers=headers)
    assert json.loads(imported.body) == {"message": "Success.", "result": str(cache)}

    after = snapshot(cache)
    after.pop("pipeline.json", None)
    assert after == before
    # Both names of the hard-linked file are one file again.
    first, second = cache / "component-b" / "model.bin", cache / "component-b" / "model-copy.bin"
    assert first.stat().st_ino == second.stat().st_ino
