"""The cache size report through a real server."""

import asyncio
import json
import threading

import pytest

from zeb_quillo.server.handlers.cache import cache_purge_api
from zeb_quillo.server.handlers.graph_sync_api import dag_cabinet
from zeb_quillo.server.handlers.info import cache_meter
from zeb_quillo_core.misc.models import ZEBQuilloPipelineModel


@pytest.fixture
def root(tmp_path, monkeypatch):
    """The cache root of this test (not created); the store emptied around the test."""
    monkeypatch.setattr(cache_meter, "APP_TEMP_DIRECTORY", str(tmp_path / "app"))
    monkeypatch.setattr(cache_purge_api, "APP_TEMP_DIRECTORY", str(tmp_path / "app"))
    dag_cabinet.clear()
    yield tmp_path / "app" / "pipelines"
    dag_cabinet.clear()


def fill(folder, sizes):
    folder.mkdir(parents=True, exist_ok=True)
    for name, size in sizes.items():
        (folder / name).write_bytes(b"x" * size)
    return str(folder)


async def size(jp_fetch, **query):
    reply = await jp_fetch("zeb-quillo", "cache", "size", params=query, raise_error=False)
    return reply.code, json.loads(reply.body)


@pytest.mark.parametrize("query", [{}, {"kernel_id": ""}])
async def test_whole_cache_root(jp_fetch, root, query):
    assert await size(jp_fetch, **query) == (500, {"message": "Fail to estimate cache size"})
    root.mkdir(parents=True)
    assert await size(jp_fetch, **query) == (200, {"cache_size": "0B"})
    fill(root / "pipeline-a" / "component-x", {"f": 10, "g": 20})
    fill(root / "pipeline-b", {"h": 5})
    assert await size(jp_fetch, **query) == (200, {"cache_size": "35B"})


async def test_unknown_kernel(jp_fetch, root):
    assert await size(jp_fetch, kernel_id="abc") == (400, {"message": "kernel_id abc is not valid."})


async def test_kernel_counts_its_successful_cached_components_only(jp_fetch, root, tmp_path):
    def component(cid, execution, diskcache, sizes):
        folder = None if sizes is None else fill(root / "pipeline-k" / cid, sizes)
        return {"identifier": cid, "name": cid, "execution_status": execution,
                "diskcache_status": diskcache, "diskcache_dir": folder}

    gone = str(root / "pipeline-k" / "cleared")
    dag_cabinet["k"] = ZEBQuilloPipelineModel(
        identifier="k", diskcache_dir=str(root / "pipeline-k"),
        graph={"components": [
            component("a", "successful", "cached", {"f": 100}),
            component("b", "failed", "cached", {"f": 1000}),
            component("c", "successful", "uncached", {"f": 1000}),
            component("d", "successful", "cached", None),
            # Listed, but gone after a cache clear: counts as nothing.
            {**component("e", "successful", "cached", None), "diskcache_dir": gone},
            component("f", "successful", "cached", {"g": 7, "h": 3}),
        ]})
    fill(root / "pipeline-k", {"own": 10000})  # the pipeline's own folder is not measured
    assert await size(jp_fetch, kernel_id="k") == (
        200, {"cache_dir": str(root / "pipeline-k"), "cache_size": "110B"})

    dag_cabinet["empty"] = ZEBQuilloPipelineModel(identifier="empty")
    assert await size(jp_fetch, kernel_id="empty") == (200, {"cache_dir": None, "cache_size": "0B"})


async def test_size_after_a_cache_clear(jp_fetch, root):
    folder = fill(root / "pipeline-k" / "component-a", {"f": 42})
    dag_cabinet["k"] = ZEBQuilloPipelineModel(identifier="k", graph={"components": [
        {"identifier": "a", "name": "a", "execution_status": "successful",
         "diskcache_status": "cached", "diskcache_dir": folder}]})
    assert (await size(jp_fetch, kernel_id="k"))[1]["cache_size"] == "42B"
    reply = await jp_fetch("zeb-quillo", "cache", "clear", method="POST", body=b"")
    assert json.loads(reply.body) == {"message": "Success"}
    assert await size(jp_fetch, kernel_id="k") == (200, {"cache_dir": None, "cache_size": "0B"})


@pytest.mark.parametrize("query", [{}, {"kernel_id": "k"}], ids=["whole root", "one kernel"])
async def test_the_walk_runs_off_the_event_loop(jp_fetch, root, monkeypatch, tmp_path, query):
    # A walk that takes its time (a cache of a million folders takes seconds) does not hold the
    # server: another request is answered meanwhile, and the reply is the same.
    walking, release = threading.Event(), threading.Event()

    def slow_size(path):
        walking.set()
        release.wait(30)
        return 42

    folder = fill(root / "pipeline-k" / "a", {"f": 1})
    dag_cabinet["k"] = ZEBQuilloPipelineModel(
        identifier="k", diskcache_dir=None, graph={"components": [
            {"identifier": "a", "name": "a", "execution_status": "successful",
             "diskcache_status": "cached", "diskcache_dir": folder}]})
    monkeypatch.setattr(cache_meter, "get_dir_size", slow_size)
    measuring = asyncio.ensure_future(size(jp_fetch, **query))
    while not walking.is_set():
        await asyncio.sleep(0.01)
    assert (await jp_fetch("api", "status")).code == 200
    assert not measuring.done()
    release.set()
    expected = {"cache_size": "42B"} if not query else {"cache_dir": None, "cache_size": "42B"}
    assert await measuring == (200, expected)
