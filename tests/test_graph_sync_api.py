"""The pipeline store through a real server: pipeline updates, relay to bound connections, GET,
and the prune of kernels that no longer run."""

import asyncio
import json
import os

import pytest

from conftest import bind
from pipelines import pipeline_map
from zeb_quillo.server.handlers.event_socket import ZEBQuilloWebSocketHandler
from zeb_quillo.server.handlers.graph_sync_api import DAGHandler, dag_cabinet
from zeb_quillo.server.misc import cache_unpacker
from zeb_quillo.server.misc.functions import get_graph_delta_info
from zeb_quillo_core.common.utils import APP_TEMP_DIRECTORY
from zeb_quillo_core.misc.models import ZEBQuilloPipelineModel

CACHE_ROOT = os.path.join(APP_TEMP_DIRECTORY, "pipelines")


pytestmark = pytest.mark.usefixtures("empty_cabinet")


async def post(jp_fetch, kernel, body):
    data = body if isinstance(body, str) else json.dumps(body)
    return await jp_fetch("zeb-quillo", "kernels", kernel, method="POST", body=data,
                          raise_error=False)


async def get(jp_fetch, kernel):
    return await jp_fetch("zeb-quillo", "kernels", kernel, raise_error=False)


async def next_text(conn):
    return await asyncio.wait_for(conn.read_message(), 5)


async def assert_nothing_queued(conns, jp_fetch, kernel):
    """Nothing was relayed to `conns` (all bound to `kernel`) before now: a marker event posted
    now is the next thing each of them receives."""
    marker = {"procedure": "test:marker", "status": None, "msg": "marker", "successful": None}
    assert (await post(jp_fetch, kernel, marker)).code == 200
    for conn in conns:
        assert json.loads(await next_text(conn)) == marker


def reply_of(response):
    assert response.headers["Content-Type"] == "application/json"
    assert int(response.headers["Content-Length"]) == len(response.body)
    return json.loads(response.body)


def component(identifier, parents=(), **values):
    return {"identifier": identifier, "name": identifier.upper(),
            "parents": [{"id": p} for p in parents], **values}


def update_event(pipeline, msg="", **extra):
    return {"procedure": "pipeline:updated", "status": "successful", "msg": msg,
            "successful": pipeline, **extra}


def all_added(kernel):
    """The update that reads the stored pipeline of `kernel` back with every component added."""
    empty = ZEBQuilloPipelineModel(identifier=kernel)
    return get_graph_delta_info(empty, dag_cabinet[kernel]).dict()


# ---- pipeline updates and GET -----------------------------------------------------------------

async def test_pipeline_updates_are_diffed_stored_and_read_back(jp_fetch, running, connect):
    running.add("K")
    [conn] = await connect("K")

    refused = await get(jp_fetch, "K")
    assert refused.code == 400
    assert reply_of(refused) == {"message": "Cannot get dag data in K."}

    first = pipeline_map(component("load"), component("train", ["load"]))
    response = await post(jp_fetch, "K", update_event(first, msg="Pipeline ready."))
    assert response.code == 200
    assert reply_of(response) == {"message": "Success."}
    text = await next_text(conn)
    relayed = json.loads(text)
    assert list(relayed) == ["procedure", "status", "msg", "successful"]
    assert dag_cabinet["K"].identifier == "K"
    assert relayed["successful"] == all_added("K")
    assert relayed["successful"]["identifier"] == "K"
    assert sorted(relayed["successful"]["updated_components"]["added"]) == ["load", "train"]
    assert text == json.dumps(relayed)

    read_back = await get(jp_fetch, "K")
    assert read_back.code == 200
    assert reply_of(read_back) == relayed["successful"]

    # The same components again (other pipeline attributes changed): stored, not relayed.
    again = await post(jp_fetch, "K", update_event(pipeline_map(*first["graph"]["components"],
                                                                name="renamed.ipynb")))
    assert (again.code, again.body) == (200, b"")
    assert dag_cabinet["K"].name == "renamed.ipynb"
    await assert_nothing_queued([conn], jp_fetch, "K")

    revised = pipeline_map(component("load"),
                           component("train", ["load"], execution_status="running"))
    assert (await post(jp_fetch, "K", update_event(revised))).code == 200
    changes = json.loads(await next_text(conn))
    assert "msg" not in changes
    assert list(changes["successful"]["updated_components"]["revised"]) == ["train"]
    assert changes["successful"]["updated_components"]["added"] == {}


async def test_an_empty_first_pipeline_is_stored_without_relay(jp_fetch, running, connect):
    running.add("K")
    [conn] = await connect("K")
    response = await post(jp_fetch, "K", update_event(pipeline_map()))
    assert (response.code, response.body) == (200, b"")
    read_back = await get(jp_fetch, "K")
    assert reply_of(read_back) == {
        "identifier": "K", "updated_components": {"added": {}, "revised": {}, "deleted": []}}
    await assert_nothing_queued([conn], jp_fetch, "K")


@pytest.mark.parametrize(
    "body, missing",
    [
        ({}, "procedure"),
        ({"status": "successful", "msg": "", "successful": None}, "procedure"),
        ({"procedure": "pipeline:updated", "successful": {}}, "status"),
        ({"procedure": "x", "status": "successful", "successful": None}, "msg"),
        ({"procedure": "pipeline:updated", "status": "successful", "msg": "m"}, "successful"),
    ],
)
async def test_missing_keys_are_named_in_order(jp_fetch, running, connect, body, missing):
    running.add("K")
    [conn] = await connect("K")
    response = await post(jp_fetch, "K", body)
    assert response.code == 400
    assert reply_of(response) == {"message": f"{missing} is required in the body of the request."}
    assert "K" not in dag_cabinet
    await assert_nothing_queued([conn], jp_fetch, "K")


@pytest.mark.parametrize(
    "body, relayed",
    [
        ({"procedure": "pipeline:updated", "status": "failed", "msg": "Cell 3 failed.",
          "successful": None},
         '{"procedure": "pipeline:updated", "status": "failed", "msg": "Cell 3 failed.", '
         '"successful": null}'),
        ({"procedure": "Pipeline:Updated", "status": "successful", "msg": None,
          "successful": {"graph": {"components": [{"identifier": "a"}]}}},
         '{"procedure": "Pipeline:Updated", "status": "successful", '
         '"successful": {"graph": {"components": [{"identifier": "a"}]}}}'),
        ({"procedure": "pipeline:updated", "status": "Successful", "msg": "",
          "successful": {"z": 1}},
         '{"procedure": "pipeline:updated", "status": "Successful", "successful": {"z": 1}}'),
        ({"first": 1, "procedure": "run:progress", "successful": {"b": 2, "a": 1}, "msg": "",
          "status": None, "last": ["é"]},
         '{"first": 1, "procedure": "run:progress", "successful": {"b": 2, "a": 1}, '
         '"status": null, "last": ["\\u00e9"]}'),
        ({"procedure": None, "status": None, "msg": "Größe ✓", "successful": None},
         '{"procedure": null, "status": null, "msg": "Gr\\u00f6\\u00dfe \\u2713", '
         '"successful": null}'),
    ],
    ids=["failed-update", "procedure-case", "status-case", "extra-keys-in-order", "non-ascii"],
)
async def test_other_events_are_relayed_unchanged(jp_fetch, running, connect, body, relayed):
    running.add("K")
    [conn] = await connect("K")
    response = await post(jp_fetch, "K", body)
    assert reply_of(response) == {"message": "Success."}
    assert await next_text(conn) == relayed
    assert "K" not in dag_cabinet


async def test_successful_keeps_its_place_and_the_kernel_id_wins(jp_fetch, running, connect):
    running.add("K")
    [conn] = await connect("K")
    body = {"procedure": "pipeline:updated", "before": True,
            "successful": pipeline_map(component("a"), identifier="someone-else"),
            "status": "successful", "msg": "m", "after": "x"}
    assert (await post(jp_fetch, "K", body)).code == 200
    relayed = json.loads(await next_text(conn))
    assert list(relayed) == ["procedure", "before", "successful", "status", "msg", "after"]
    assert relayed["successful"]["identifier"] == "K"
    assert dag_cabinet["K"].identifier == "K"


async def test_events_reach_only_the_kernels_connections(jp_fetch, running, connect):
    running.update({"K", "L"})
    k1, l1, k2, unbound = await connect("K", "L", "K", None)
    event = {"procedure": "custom", "status": "successful", "msg": "for K", "successful": None}
    assert (await post(jp_fetch, "K", event)).code == 200
    assert [json.loads(await next_text(c)) for c in (k1, k2)] == [event, event]
    # The others had nothing queued: their next message is the reply to a new request.
    for conn in (l1, unbound):
        assert (await bind(conn, "M"))["kernelID"] == "M"


@pytest.mark.parametrize(
    "body",
    ["", "[1, 2]", '"text"',
     {"procedure": 5, "status": None, "msg": None, "successful": None},
     {"procedure": "x", "status": None, "msg": ["a"], "successful": None},
     {"procedure": "x", "status": None, "msg": None, "successful": "text"}],
    ids=["empty", "array", "string", "procedure-number", "msg-array", "successful-string"],
)
async def test_bodies_of_the_wrong_shape_get_the_hosts_500(jp_fetch, running, connect, body):
    running.add("K")
    [conn] = await connect("K")
    response = await post(jp_fetch, "K", body)
    assert response.code == 500
    assert "K" not in dag_cabinet
    await assert_nothing_queued([conn], jp_fetch, "K")


@pytest.mark.parametrize(
    "text",
    ['{"procedure": "pipeline:updated", "status": "successful", "msg": "", "successful": '
     '{"identifier": "p", "graph": {"components": [{"identifier": "a", "name": "A"}]}}} extra',
     '{"procedure": "pipeline:updated", "status": "successful", "msg": "", "successful": '
     '{"identifier": "p", "graph": {"components": [{"identifier": "a", "name": tru}]}}}'],
    ids=["trailing-text", "bad-literal-in-a-component"],
)
async def test_a_body_that_is_not_json_gets_the_hosts_400(jp_fetch, running, connect, text):
    running.add("K")
    [conn] = await connect("K")
    response = await post(jp_fetch, "K", text)
    assert response.code == 400
    assert "Invalid JSON" in response.body.decode()
    assert "K" not in dag_cabinet
    await assert_nothing_queued([conn], jp_fetch, "K")


# A non-finite number (which Python's JSON reader takes, but JSON cannot carry) at each place of
# an event: "$V" marks it. The other members are those of a valid event.
NON_FINITE_REFUSAL = (
    "The body of the request holds a number that is not finite (NaN, Infinity or a number too "
    "large for a float); JSON cannot carry it, so the event is refused.")
NON_FINITE_EVENTS = {"pipeline update": ('"pipeline:updated"', '"successful"'),
                     "other event": ('"x"', '"y"')}
NON_FINITE_PLACES = [
    ("successful", "$V", "NaN"),
    ("successful", "$V", "Infinity"),
    ("successful", "$V", "-Infinity"),
    ("successful", "$V", "1e999"),
    ("successful", '{"graph": {"components": [{"identifier": "a", "name": "A", '
                   '"summary": {"elapsed_seconds": [$V]}}]}}', "NaN"),
    ("procedure", "$V", "Infinity"),
    ("status", "$V", "-1e999"),
    ("msg", "$V", "NaN"),
    ("extra", "$V", "-Infinity"),
]


def non_finite_event(event, key, template, value):
    procedure, status = NON_FINITE_EVENTS[event]
    members = {"procedure": procedure, "status": status, "msg": "null",
               "successful": '{"graph": {"components": [{"identifier": "a", "name": "A"}]}}'}
    members[key] = template.replace("$V", value)
    return "{" + ", ".join(f'"{k}": {v}' for k, v in members.items()) + "}"


@pytest.mark.parametrize("event", sorted(NON_FINITE_EVENTS))
@pytest.mark.parametrize(
    "key, template, value", NON_FINITE_PLACES,
    ids=["whole-successful-nan", "whole-successful-infinity", "whole-successful-minus-infinity",
         "whole-successful-too-large", "in-a-component", "whole-procedure", "whole-status",
         "whole-msg", "extra-key"],
)
async def test_non_finite_numbers_are_refused_before_anything_happens(
    jp_fetch, running, connect, event, key, template, value
):
    text = non_finite_event(event, key, template, value)
    running.add("K")
    [conn] = await connect("K")
    for _ in range(2):  # the same body twice: refused each time, never relayed or stored
        response = await post(jp_fetch, "K", text)
        assert response.code == 400
        assert reply_of(response) == {"message": NON_FINITE_REFUSAL}
    assert "K" not in dag_cabinet
    await assert_nothing_queued([conn], jp_fetch, "K")


@pytest.mark.parametrize(
    "pipeline",
    [None, {"identifier": "x", "not-a-pipeline-key": 1},
     pipeline_map({"identifier": "a", "name": "A", "parents": [{"name": "no id"}]})],
    ids=["null", "refused-by-the-core-library", "parent-without-id"],
)
async def test_a_pipeline_that_cannot_be_built_is_a_500_with_its_text(
    jp_fetch, running, connect, pipeline
):
    running.add("K")
    [conn] = await connect("K")
    response = await post(jp_fetch, "K", update_event(pipeline))
    assert response.code == 500
    reply = reply_of(response)
    assert list(reply) == ["message"] and reply["message"]
    assert "K" not in dag_cabinet
    await assert_nothing_queued([conn], jp_fetch, "K")


# ---- transmit ---------------------------------------------------------------------------------

class Recorder:
    def __init__(self, name, kernel_id, log, fail=False):
        self.name, self.kernel_id, self.log, self.fail = name, kernel_id, log, fail

    def write_message(self, text):
        if self.fail:
            raise RuntimeError("connection lost")
        self.log.append((self.name, text))


def test_transmit_sends_one_text_in_registry_order(monkeypatch):
    log = []
    monkeypatch.setattr(ZEBQuilloWebSocketHandler, "registry", [
        Recorder("k1", "K", log), Recorder("l", "L", log), Recorder("unbound", "", log),
        Recorder("k2", "K", log), Recorder("prefix", "K2", log)])
    DAGHandler.transmit("K", {"b": 1, "a": "é"})
    assert [name for name, _ in log] == ["k1", "k2"]
    assert log[0][1] == '{"b": 1, "a": "\\u00e9"}'
    assert log[0][1] is log[1][1]  # made once, handed to each

    log.clear()
    DAGHandler.transmit(kernel_id="L", data={})
    assert log == [("l", "{}")]

    for args in [(b"K", {}), ("K", [("a", 1)]), (None, {}), ("K", None)]:
        with pytest.raises(TypeError):
            DAGHandler.transmit(*args)


def test_transmit_stops_at_the_first_failing_connection(monkeypatch):
    log = []
    monkeypatch.setattr(ZEBQuilloWebSocketHandler, "registry", [
        Recorder("k1", "K", log), Recorder("broken", "K", log, fail=True),
        Recorder("k3", "K", log)])
    with pytest.raises(RuntimeError):
        DAGHandler.transmit("K", {"a": 1})
    assert [name for name, _ in log] == ["k1"]


class Editing(Recorder):
    """A connection whose first write runs Python code that edits the registry, as the host's
    close handling of a connection that does not read does."""

    def __init__(self, name, log, edit):
        super().__init__(name, "K", log)
        self.edit = edit

    def write_message(self, text):
        super().write_message(text)
        edit, self.edit = self.edit, None
        if edit:
            edit(ZEBQuilloWebSocketHandler.registry, self)


def leave(registry, entry):
    registry[:] = [e for e in registry if e is not entry]


taken = []  # what leave_all allocates, kept until the next test


def leave_all(registry, entry):
    # Emptied, the registry frees the array that held its items; other lists of as many items
    # take that memory at once, as they would in a running server. The connections themselves
    # live on (the test holds them), so a walk that still read the freed array would meet the
    # newcomers there rather than crash.
    late = tuple(Recorder("late", "K", entry.log) for _ in registry)
    registry[:] = []
    taken.extend(list(late) for _ in range(50))


def crowd(registry, entry):
    registry.extend(Recorder("late", "K", []) for _ in range(200))


@pytest.mark.parametrize("edit", [leave, leave_all, crowd])
@pytest.mark.parametrize("send", [
    lambda: DAGHandler.transmit("K", {"n": 1}),
    lambda: ZEBQuilloWebSocketHandler.broadcast('{"n": 1}'),
], ids=["transmit", "broadcast"])
def test_a_registry_edited_during_a_send_shifts_nothing(monkeypatch, send, edit):
    # Every connection that was open when the send began gets the text once, in order, whatever
    # the writes do to the registry; one that opens meanwhile waits for the next text.
    log = []
    taken.clear()
    entries = [Editing(f"c{i}", log, edit if i in (0, 2) else None) for i in range(6)]
    monkeypatch.setattr(ZEBQuilloWebSocketHandler, "registry", list(entries))
    send()
    assert log == [(e.name, '{"n": 1}') for e in entries]


async def test_a_closing_connection_is_skipped_by_transmit_and_broadcast(connect):
    first, closing, last = await connect("K", "K", "K")
    entries = list(ZEBQuilloWebSocketHandler.registry)
    entries[1].close()  # the server closes it; it stays registered until the peer answers
    assert len(ZEBQuilloWebSocketHandler.registry) == 3
    DAGHandler.transmit("K", {"n": 1})
    ZEBQuilloWebSocketHandler.broadcast("to all")
    for conn in (first, last):
        assert [await next_text(conn) for _ in range(2)] == ['{"n": 1}', "to all"]


async def test_a_connection_closing_during_a_post_misses_only_its_own_event(
    jp_fetch, running, connect, monkeypatch
):
    running.update({"K", "gone"})
    assert (await post(jp_fetch, "gone", update_event(pipeline_map(component("a"))))).code == 200
    running.discard("gone")
    first, closing, last = await connect("K", "K", "K")
    entry = ZEBQuilloWebSocketHandler.registry[1]
    read_body = DAGHandler.get_json_body

    def closing_meanwhile(self):
        entry.close()
        return read_body(self)

    monkeypatch.setattr(DAGHandler, "get_json_body", closing_meanwhile)
    event = {"procedure": "any", "status": None, "msg": "m", "successful": None}
    response = await post(jp_fetch, "K", event)
    assert reply_of(response) == {"message": "Success."}
    assert [json.loads(await next_text(conn)) for conn in (first, last)] == [event, event]
    assert set(dag_cabinet) == set()  # the prune ran


async def test_a_failed_relay_keeps_the_new_pipeline_and_prunes_nothing(
    jp_fetch, running, monkeypatch
):
    running.add("gone")
    assert (await post(jp_fetch, "gone", update_event(pipeline_map(component("a"))))).code == 200
    running.clear()
    running.add("K")
    log = []
    monkeypatch.setattr(ZEBQuilloWebSocketHandler, "registry",
                        [Recorder("k1", "K", log), Recorder("broken", "K", log, fail=True)])
    response = await post(jp_fetch, "K", update_event(pipeline_map(component("a"))))
    assert response.code == 500
    assert reply_of(response) == {"message": "connection lost"}
    assert [name for name, _ in log] == ["k1"]
    assert set(dag_cabinet) == {"K", "gone"}


class Silent(Recorder):
    def write_message(self, text):
        raise OSError()  # a failure whose text is empty


async def test_a_failure_without_text_is_named_by_its_type(jp_fetch, running, monkeypatch):
    running.add("K")
    monkeypatch.setattr(ZEBQuilloWebSocketHandler, "registry", [Silent("k", "K", [])])
    response = await post(jp_fetch, "K", {"procedure": "any", "status": None, "msg": None,
                                          "successful": None})
    assert response.code == 500
    assert reply_of(response) == {"message": "OSError"}


# ---- prune ------------------------------------------------------------------------------------

def make_cache(path):
    os.makedirs(os.path.join(path, "component-a"), exist_ok=True)
    with open(os.path.join(path, "component-a", "data.pkl"), "wb") as f:
        f.write(b"cached")
    return path


@pytest.fixture
def cache_root():
    os.makedirs(CACHE_ROOT, exist_ok=True)
    return CACHE_ROOT


@pytest.mark.parametrize(
    "place, removed",
    [("inside", True), ("outside", False), ("link-out", False), ("root", False), ("none", None),
     ("missing", None)],
)
async def test_prune_removes_gone_kernels_and_only_their_folders_inside_the_root(
    jp_fetch, running, connect, tmp_path, cache_root, place, removed
):
    outside = make_cache(str(tmp_path / "elsewhere"))
    folders = {
        "inside": make_cache(os.path.join(cache_root, "pipeline-gone")),
        "outside": outside,
        "link-out": os.path.join(cache_root, "pipeline-link"),
        "root": cache_root,
        "none": None,
        "missing": os.path.join(cache_root, "pipeline-never-made"),
    }
    if place == "link-out":
        os.symlink(outside, folders["link-out"])
    folder = folders[place]
    running.update({"gone", "K"})
    assert (await post(jp_fetch, "gone", update_event(
        pipeline_map(component("a"), diskcache_dir=folder)))).code == 200
    assert (await post(jp_fetch, "K", update_event(pipeline_map(component("b"))))).code == 200
    running.discard("gone")
    # Pruning waits for the next relayed event; a GET does not prune.
    assert (await get(jp_fetch, "gone")).code == 200

    response = await post(jp_fetch, "K", {"procedure": "any", "status": None, "msg": None,
                                          "successful": None})
    assert reply_of(response) == {"message": "Success."}
    assert set(dag_cabinet) == {"K"}
    if removed is not None:
        assert os.path.exists(folder) is not removed
    assert os.path.exists(os.path.join(outside, "component-a", "data.pkl"))
    assert os.path.isdir(cache_root)
    if place == "link-out":
        os.unlink(folders["link-out"])


async def test_a_folder_name_that_names_no_folder_deletes_nothing_and_poisons_nothing(
    jp_fetch, running, cache_root
):
    kept = make_cache(os.path.join(cache_root, "pipeline-kept"))
    running.update({"bad-1", "bad-2", "K"})
    for kernel, folder in [("bad-1", "/data/\ud800"),
                           ("bad-2", os.path.join(cache_root, "pipeline-\udfff"))]:
        assert (await post(jp_fetch, kernel, update_event(
            pipeline_map(component("a"), diskcache_dir=folder)))).code == 200
    running.difference_update({"bad-1", "bad-2"})
    any_event = {"procedure": "any", "status": None, "msg": None, "successful": None}
    for _ in range(2):  # every later relay still works
        assert reply_of(await post(jp_fetch, "K", any_event)) == {"message": "Success."}
    assert set(dag_cabinet) == set()
    assert os.path.exists(os.path.join(kept, "component-a", "data.pkl"))


@pytest.mark.parametrize("trailing", ["", "/"], ids=["name", "name-with-slash"])
async def test_prune_never_follows_a_link_at_the_named_folder(
    jp_fetch, running, cache_root, trailing
):
    # A gone kernel's folder is a link to a running kernel's folder, inside the root.
    alive = make_cache(os.path.join(cache_root, "pipeline-alive"))
    link = os.path.join(cache_root, "pipeline-gone-link")
    os.symlink(alive, link)
    # Inside the gone kernel's own tree, a link to the same folder is unlinked, never entered.
    own = make_cache(os.path.join(cache_root, "pipeline-gone-own"))
    os.symlink(alive, os.path.join(own, "component-b"))
    try:
        running.update({"gone-link", "gone-own", "alive"})
        for kernel, folder in [("gone-link", link + trailing), ("gone-own", own + trailing),
                               ("alive", alive)]:
            assert (await post(jp_fetch, kernel, update_event(
                pipeline_map(component("a"), diskcache_dir=folder)))).code == 200
        running.difference_update({"gone-link", "gone-own"})
        assert reply_of(await post(jp_fetch, "alive", {"procedure": "any", "status": None,
                                                       "msg": None, "successful": None})) == {
            "message": "Success."}
        assert set(dag_cabinet) == {"alive"}
        assert not os.path.lexists(own)
        # The gone kernel's tree is removed in the background, never through its link.
        assert cache_unpacker._wait_for_removals(60)
        assert os.path.exists(os.path.join(alive, "component-a", "data.pkl"))
        assert not [n for n in os.listdir(cache_root) if n.startswith(".pipeline-gone-own.")]
    finally:
        if os.path.lexists(link):
            os.unlink(link)


async def test_a_stored_pipeline_that_edits_the_store_while_pruned(jp_fetch, running):
    # Reading a gone pipeline's cache folder runs its own code, which here removes entries from
    # the store (its own and another gone one's): the prune goes on, and later relays still work.
    class Meddling:
        @property
        def diskcache_dir(self):
            dag_cabinet.pop("gone-1", None)
            dag_cabinet.pop("gone-2", None)
            return None

    running.add("K")
    dag_cabinet.update({"gone-1": Meddling(), "gone-2": Meddling()})
    any_event = {"procedure": "any", "status": None, "msg": None, "successful": None}
    for _ in range(2):
        assert reply_of(await post(jp_fetch, "K", any_event)) == {"message": "Success."}
    assert set(dag_cabinet) == set()


async def test_a_failing_prune_is_a_500_after_the_relay(jp_fetch, jp_serverapp, monkeypatch,
                                                        connect):
    [conn] = await connect("K")
    monkeypatch.setattr(jp_serverapp.kernel_manager, "list_kernels", lambda: [{"name": "no id"}])
    event = {"procedure": "any", "status": None, "msg": "hi", "successful": None}
    response = await post(jp_fetch, "K", event)
    assert response.code == 500
    assert list(reply_of(response)) == ["message"]
    assert json.loads(await next_text(conn)) == event


async def test_prune_with_real_kernels(jp_fetch, tmp_path, cache_root):
    async def start_kernel():
        reply = await jp_fetch("api", "kernels", method="POST",
                               body=json.dumps({"name": "python3"}))
        return json.loads(reply.body)["id"]

    cached, elsewhere, alive = await start_kernel(), await start_kernel(), await start_kernel()
    cache = make_cache(os.path.join(cache_root, f"pipeline-{cached}"))
    outside = make_cache(str(tmp_path / "outside-the-root"))
    for kernel, folder in [(cached, cache), (elsewhere, outside), (alive, None)]:
        response = await post(jp_fetch, kernel, update_event(
            pipeline_map(component("a"), diskcache_dir=folder)))
        assert response.code == 200
    assert set(dag_cabinet) == {cached, elsewhere, alive}

    for kernel in (cached, elsewhere):
        await jp_fetch("api", "kernels", kernel, method="DELETE")
    assert set(dag_cabinet) == {cached, elsewhere, alive}  # nothing relayed since

    response = await post(jp_fetch, alive, {"procedure": "any", "status": None, "msg": None,
                                            "successful": None})
    assert response.code == 200
    assert set(dag_cabinet) == {alive}
    assert not os.path.exists(cache)
    assert os.path.exists(os.path.join(outside, "component-a", "data.pkl"))
    await jp_fetch("api", "kernels", alive, method="DELETE")


# ---- the relay against a plain reading of the body ------------------------------------------
# The store reuses what it made from component texts it has seen before and writes the relayed
# JSON from its parts. Whatever a producer sends, the outcome must be that of reading the whole
# body with Python's JSON reader, building the pipeline model, diffing with get_graph_delta_info
# and writing the event with json.dumps: these tests compute that reference beside the server.

STATUSES = ["invalid", "pending", "running", "successful", "failed"]
IDS = [f"c{i}" for i in range(40)] + ["é-cell", "\U0001F600", 'quote"d', "tab\tbed"]


def random_component(rng, identifier, earlier):
    values = {
        "identifier": identifier, "name": rng.choice(["Load", "Train", "Évaluer", "x"]),
        "code": f"x = {rng.randint(0, 9)}",
        "parents": [{"id": p} for p in rng.sample(earlier, min(len(earlier), rng.randint(0, 2)))],
        "execution_status": rng.choice(STATUSES),
    }
    if rng.random() < 0.7:
        values["metadata"] = {"description": rng.choice(["", "step", "naïve"]),
                              "tags": rng.sample(["etl", "ml", "viz"], rng.randint(0, 2)),
                              "cell_index": rng.choice([None, rng.randint(0, 50)])}
    if rng.random() < 0.5:
        values["diskcache_status"] = rng.choice(["cached", "uncached"])
        values["diskcache_dir"] = rng.choice([None, f"/cache/{identifier}"])
    if rng.random() < 0.6:
        values["summary"] = {"outputs": {"x": "int"},
                             "elapsed_seconds": rng.choice([None, 1, 1.0, 0.25, -0.0, 2e-7])}
    if rng.random() < 0.4:
        values["captured"] = [{"name": "x", "type": "int", "value": str(rng.randint(0, 9))}
                              for _ in range(rng.randint(0, 2))]
    return values


def component_text(rng, values):
    """One of the ways a producer may write a component; kept per component, so an unchanged
    component is sent as the same bytes."""
    items = list(values.items())
    style = rng.randrange(4)
    if style == 1:
        rng.shuffle(items)
    return json.dumps(dict(items), ensure_ascii=style != 2,
                      separators=(",", ":") if style == 3 else None)


def edit(rng, comps):
    """One producer step on a list of [values, text] pairs."""
    kind = rng.choice(["status", "status", "code-only", "restyle", "delete", "insert", "move",
                       "duplicate", "parents-order", "same-number-other-text", "nothing"])
    if not comps and kind not in ("insert", "nothing"):
        kind = "insert"
    i = rng.randrange(len(comps)) if comps else 0
    if kind == "status":
        for j in rng.sample(range(len(comps)), min(len(comps), rng.randint(1, 3))):
            comps[j][0] = {**comps[j][0], "execution_status": rng.choice(STATUSES)}
            comps[j][1] = component_text(rng, comps[j][0])
    elif kind == "code-only":
        comps[i][0] = {**comps[i][0], "code": comps[i][0]["code"] + " # again"}
        comps[i][1] = component_text(rng, comps[i][0])
    elif kind == "restyle":
        comps[i][1] = component_text(rng, comps[i][0])
    elif kind == "delete":
        del comps[i]
    elif kind == "insert":
        earlier = [c[0]["identifier"] for c in comps]
        values = random_component(rng, rng.choice(IDS), earlier)
        comps.insert(rng.randint(0, len(comps)), [values, component_text(rng, values)])
    elif kind == "move":
        comps.insert(rng.randint(0, len(comps) - 1), comps.pop(i))
    elif kind == "duplicate":
        values = random_component(rng, comps[i][0]["identifier"], [])
        comps.insert(rng.randint(0, len(comps)), [values, component_text(rng, values)])
    elif kind == "parents-order":
        comps[i][0] = {**comps[i][0], "parents": list(reversed(comps[i][0]["parents"]))}
        comps[i][1] = component_text(rng, comps[i][0])
    elif kind == "same-number-other-text":
        summary = dict(comps[i][0].get("summary") or {})
        summary["elapsed_seconds"] = {1: 1.0, 1.0: 1}.get(summary.get("elapsed_seconds"), 1)
        comps[i][0] = {**comps[i][0], "summary": summary}
        comps[i][1] = component_text(rng, comps[i][0])


def event_text(rng, comps, msg, extra, broken=None):
    texts = [text for _, text in comps]
    if broken is not None:
        texts.insert(rng.randint(0, len(texts)), broken)
    sep = rng.choice([", ", ",", ",\n  "])
    pipeline = [("identifier", '"from-the-producer"'), ("name", '"churn.ipynb"'),
                ("python_requirements", '["pandas==2.2.2"]'),
                ("graph", '{"components": [' + sep.join(texts) + "]}")]
    rng.shuffle(pipeline)
    members = [("procedure", '"pipeline:updated"'), ("status", '"successful"'),
               ("msg", json.dumps(msg)),
               ("successful", "{" + ", ".join(f'"{k}": {v}' for k, v in pipeline) + "}")]
    members += extra
    rng.shuffle(members)
    odd = rng.random()
    if odd < 0.08:  # a key written with an escape: the same event for a JSON reader
        members = [("proc\\u0065dure" if k == "procedure" else k, v) for k, v in members]
    elif odd < 0.16:  # a repeated key: the last value counts, at the first one's place
        members.insert(0, ("msg", '"overwritten"'))
    return " {" + sep.join(f'"{k}": {v}' for k, v in members) + "} \n"


def expected_outcome(kernel, text):
    """What reading the body the plain way gives: (status, reply or None, relayed text or None,
    the stored pipeline's map form)."""
    from pydantic import ValidationError

    body = json.loads(text)
    if body["msg"] in (None, ""):
        del body["msg"]
    try:
        new = ZEBQuilloPipelineModel(**body["successful"])
    except ValidationError as error:
        return 500, {"message": str(error)}, None, None
    new.identifier = kernel
    previous = dag_cabinet.get(kernel) or ZEBQuilloPipelineModel(identifier=kernel)
    update = get_graph_delta_info(previous, new).dict()
    body["successful"] = update
    changes = update["updated_components"]
    if not (changes["added"] or changes["revised"] or changes["deleted"]):
        return 200, None, None, new.dict()
    return 200, {"message": "Success."}, json.dumps(body), new.dict()


@pytest.mark.parametrize("seed", range(6))
async def test_relay_matches_a_plain_reading_on_random_pipelines_and_edits(
    jp_fetch, running, connect, seed
):
    import random

    rng = random.Random(seed)
    running.add("K")
    [conn] = await connect("K")
    comps = []
    for _ in range(rng.randint(3, 25)):
        values = random_component(rng, rng.choice(IDS), [c[0]["identifier"] for c in comps])
        comps.append([values, component_text(rng, values)])
    for step in range(40):
        msg = rng.choice(["", None, "ran", "Größe"])
        extra = rng.choice([[], [("first", '{"b": 1, "a": [1.5, "é"]}')], [("z", "null")]])
        broken = None
        if rng.random() < 0.1:
            broken = json.dumps({"identifier": "bad", "name": rng.choice([5, None])})
        if rng.random() < 0.1:
            dag_cabinet.pop("K", None)  # the store changed behind the relay's back
        text = event_text(rng, comps, msg, extra, broken)
        status, reply, relayed, stored = expected_outcome("K", text)
        before = dag_cabinet.get("K")
        response = await post(jp_fetch, "K", text)
        assert response.code == status, (seed, step)
        if reply is None:
            assert response.body == b""
        else:
            assert reply_of(response) == reply, (seed, step)
        if relayed is not None:
            assert await next_text(conn) == relayed, (seed, step)
        if stored is None:
            assert dag_cabinet.get("K") is before
        else:
            assert dag_cabinet["K"].dict() == stored
            assert dag_cabinet["K"].identifier == "K"
        edit(rng, comps)
    await assert_nothing_queued([conn], jp_fetch, "K")


async def test_unchanged_component_texts_keep_their_models(jp_fetch, running, connect):
    running.add("K")
    [conn] = await connect("K")
    comps = [component(f"c{i}", [f"c{i - 1}"] if i else []) for i in range(50)]
    texts = [json.dumps(c) for c in comps]

    def body(texts):
        return ('{"procedure": "pipeline:updated", "status": "successful", "msg": "", '
                '"successful": {"identifier": "p", "graph": {"components": [' + ", ".join(texts) +
                "]}}}")

    assert (await post(jp_fetch, "K", body(texts))).code == 200
    await next_text(conn)
    before = list(dag_cabinet["K"].graph.components)
    texts[7] = json.dumps({**comps[7], "execution_status": "running"})
    assert (await post(jp_fetch, "K", body(texts))).code == 200
    relayed = json.loads(await next_text(conn))
    assert list(relayed["successful"]["updated_components"]["revised"]) == ["c7"]
    after = dag_cabinet["K"].graph.components
    assert [a is b for a, b in zip(after, before)] == [i != 7 for i in range(50)]
    assert after[7].execution_status == "running"
