"""The pipeline update records and the pipeline diff."""

import json
from types import SimpleNamespace

import pytest

from zeb_quillo.server.misc.functions import get_graph_delta_info
from zeb_quillo.server.misc.models.graph_delta import (
    ZEBQuilloComponentUpdateModel,
    ZEBQuilloDagUpdateComponentModel,
    ZEBQuilloDagUpdateModel,
)
from zeb_quillo_core.misc import ZEBQuilloComponentStatus, ZEBQuilloDiskcacheStatus
from zeb_quillo_core.misc.models import (
    ZEBQuilloCapturedModel,
    ZEBQuilloComponentMetadataModel,
    ZEBQuilloComponentOutputsSummaryModel,
    ZEBQuilloPipelineModel,
)

COMPONENT_KEYS = ["identifier", "name", "metadata", "execution_status", "diskcache_status",
                  "diskcache_dir", "summary", "captured", "parent_ids"]


# ---- records ----------------------------------------------------------------------------------

def test_component_record_defaults_are_fresh_and_typed():
    one = ZEBQuilloDagUpdateComponentModel(identifier="a", name="A")
    two = ZEBQuilloDagUpdateComponentModel(identifier="a", name="A")
    assert one.execution_status is ZEBQuilloComponentStatus.INVALID
    assert one.diskcache_status is ZEBQuilloDiskcacheStatus.UNCACHED
    assert one.diskcache_dir is None
    assert isinstance(one.metadata, ZEBQuilloComponentMetadataModel)
    assert isinstance(one.summary, ZEBQuilloComponentOutputsSummaryModel)
    for field in ("metadata", "summary", "captured", "parent_ids"):
        assert getattr(one, field) is not getattr(two, field), field
    one.parent_ids.append("x")
    assert two.parent_ids == []

    update = ZEBQuilloDagUpdateModel(identifier="K")
    other = ZEBQuilloDagUpdateModel(identifier="K")
    assert update.updated_components is not other.updated_components
    update.updated_components.deleted.append("gone")
    assert other.dict() == {"identifier": "K",
                            "updated_components": {"added": {}, "revised": {}, "deleted": []}}


def test_map_form_keeps_declaration_order_and_nests_records():
    captured = ZEBQuilloCapturedModel(name="df", type="DataFrame", value="3 rows")
    record = ZEBQuilloDagUpdateComponentModel(
        identifier="b", name="B", diskcache_dir="/c", captured=[captured], parent_ids=["a"],
        metadata=ZEBQuilloComponentMetadataModel(tags=["x"]), execution_status="successful")
    update = ZEBQuilloDagUpdateModel(
        identifier="K",
        updated_components=ZEBQuilloComponentUpdateModel(revised={"b": record}, deleted=["c"]))
    as_map = update.dict()
    assert list(as_map) == ["identifier", "updated_components"]
    assert list(as_map["updated_components"]) == ["added", "revised", "deleted"]
    component = as_map["updated_components"]["revised"]["b"]
    assert list(component) == COMPONENT_KEYS
    assert component["metadata"] == record.metadata.dict()
    assert component["summary"] == record.summary.dict()
    assert component["captured"] == [captured.dict()]
    assert json.dumps(component["diskcache_status"]) == '"uncached"'
    same = ZEBQuilloDagUpdateComponentModel(**{k: getattr(record, k) for k in COMPONENT_KEYS})
    assert record == same


@pytest.mark.parametrize(
    "cls, kwargs",
    [
        (ZEBQuilloDagUpdateComponentModel, {"name": "A"}),  # identifier required
        (ZEBQuilloDagUpdateComponentModel, {"identifier": "a"}),  # name required
        (ZEBQuilloDagUpdateComponentModel, {"identifier": 1, "name": "A"}),
        (ZEBQuilloDagUpdateComponentModel, {"identifier": "a", "name": "A", "metadata": {}}),
        (ZEBQuilloDagUpdateComponentModel,
         {"identifier": "a", "name": "A", "execution_status": None}),
        (ZEBQuilloDagUpdateComponentModel, {"identifier": "a", "name": "A", "diskcache_dir": 3}),
        (ZEBQuilloDagUpdateComponentModel, {"identifier": "a", "name": "A", "captured": [{}]}),
        (ZEBQuilloDagUpdateComponentModel, {"identifier": "a", "name": "A", "parent_ids": "ab"}),
        (ZEBQuilloDagUpdateComponentModel, {"identifier": "a", "name": "A", "parents": []}),
        (ZEBQuilloComponentUpdateModel, {"added": {"a": {"identifier": "a"}}}),
        (ZEBQuilloComponentUpdateModel, {"deleted": [1]}),
        (ZEBQuilloDagUpdateModel, {"updated_components": ZEBQuilloComponentUpdateModel()}),
        (ZEBQuilloDagUpdateModel, {"identifier": "K", "updated_components": {}}),
    ],
)
def test_records_refuse_missing_unknown_and_mistyped_fields(cls, kwargs):
    with pytest.raises(TypeError):
        cls(**kwargs)


def test_attributes_are_typed_and_positional_construction_is_refused():
    record = ZEBQuilloDagUpdateComponentModel(identifier="a", name="A")
    record.name = "renamed"
    assert record.dict()["name"] == "renamed"
    with pytest.raises(TypeError):
        record.name = None
    assert record.name == "renamed"
    with pytest.raises(TypeError):
        ZEBQuilloDagUpdateComponentModel("a", "A")


# ---- misuse from Python -----------------------------------------------------------------------
# Each case runs in a child interpreter: a compiled record that trusts what Python hands it ends
# that process with a crash, which must show as a failed case, not as a dead test run.

MISUSE_PRELUDE = """
import copy
from zeb_quillo.server.misc.models.graph_delta import (
    ZEBQuilloComponentUpdateModel as U, ZEBQuilloDagUpdateComponentModel as C,
    ZEBQuilloDagUpdateModel as D)
from zeb_quillo_core.misc.models import ZEBQuilloCapturedModel as Cap

class Lying(list):
    def __len__(self):
        return 1000

class Shrinking(list):
    def __iter__(self):
        for item in list.__iter__(self):
            self.clear()
            yield item

class Meddling(str):  # a key whose hash empties a map while a record stores it
    target = None

    def __hash__(self):
        if Meddling.target is not None:
            Meddling.target.clear()
        return str.__hash__(self)

def blank(cls):
    return cls.__new__(cls)

def refused(action):
    try:
        action()
    except TypeError:
        return "TypeError"
    return "accepted"
"""


@pytest.mark.parametrize(
    "code, expected",
    [
        ("print(refused(lambda: repr(blank(C))))", "TypeError"),
        ("print(refused(lambda: blank(C).dict()))", "TypeError"),
        ("print(refused(lambda: blank(C).identifier))", "TypeError"),
        ("r = blank(C)\nprint(refused(lambda: setattr(r, 'name', 'x')))", "TypeError"),
        ("print(refused(lambda: blank(C) == C(identifier='a', name='A')))", "TypeError"),
        ("print(refused(lambda: C(identifier='a', name='A') == blank(C)))", "TypeError"),
        ("print(refused(lambda: copy.copy(C(identifier='a', name='A')).dict()))", "TypeError"),
        ("print(refused(lambda: U(added={'a': blank(C)})))", "TypeError"),
        ("print(refused(lambda: D(identifier='K', updated_components=blank(U))))", "TypeError"),
        ("u = U()\nu.added['a'] = blank(C)\n"
         "print(refused(lambda: D(identifier='K', updated_components=u).dict()))", "TypeError"),
        ("r = C(identifier='a', name='A', parent_ids=Lying(['p', 'q']))\n"
         "print(r.dict()['parent_ids'])", "['p', 'q']"),
        ("r = C(identifier='a', name='A', captured=Lying([Cap(name='x')]))\n"
         "print(len(r.dict()['captured']))", "1"),
        ("print(U(deleted=Shrinking(['a', 'b', 'c'])).deleted)", "['a']"),
        ("r = C(identifier='a', name='A')\nr.captured.append(Cap(name='x'))\n"
         "r.captured.append(Cap(name='y'))\nprint(len(r.dict()['captured']))", "2"),
        ("m = {Meddling('a'): C(identifier='a', name='A'), 'b': C(identifier='b', name='B')}\n"
         "Meddling.target = m\nprint(sorted(U(added=m).added))", "['a', 'b']"),
        ("from zeb_quillo_core.misc.models import ZEBQuilloComponentMetadataModel as Meta\n"
         "class Clearing(Meta):\n"
         "    def dict(self, *args, **kwargs):\n"
         "        u.added.clear()\n"
         "        return super().dict(*args, **kwargs)\n"
         "u = U(added={'a': C(identifier='a', name='A', metadata=Clearing()),\n"
         "             'b': C(identifier='b', name='B')})\n"
         "print(sorted(u.dict()['added']))", "['a', 'b']"),
        ("r = C(identifier='a', name='A', parent_ids=['p'])\nu = U(deleted=['d'])\n"
         "r.dict()['parent_ids'].append('x')\nu.dict()['deleted'].append('x')\n"
         "print(r.parent_ids, u.deleted)", "['p'] ['d']"),
    ],
    ids=["repr", "dict", "attribute", "assignment", "compare-left", "compare-right", "copy",
         "nested-in-map", "nested-record", "nested-after-construction", "lying-len-text",
         "lying-len-records", "list-changed-while-copied", "list-grown-in-place",
         "map-emptied-while-checked", "map-emptied-while-mapped", "map-form-owns-its-lists"],
)
def test_misuse_from_python_never_crashes(code, expected):
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", MISUSE_PRELUDE + code], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected


# ---- the diff ---------------------------------------------------------------------------------

def comp(identifier, name=None, parents=(), **values):
    return {"identifier": identifier, "name": name or identifier.upper(),
            "parents": [{"id": p} for p in parents], **values}


def pipeline(identifier, *components):
    return ZEBQuilloPipelineModel(identifier=identifier, graph={"components": list(components)})


A, B, C = comp("a"), comp("b", parents=["a"]), comp("c", parents=["a", "b"])


@pytest.mark.parametrize(
    "previous, current, added, revised, deleted",
    [
        pytest.param([], [], [], [], [], id="empty-empty"),
        pytest.param([], [A, B, C], ["a", "b", "c"], [], [], id="empty-previous"),
        pytest.param([A, B, C], [], [], [], ["a", "b", "c"], id="empty-current"),
        pytest.param([A, B, C], [A, B, C], [], [], [], id="same-twice"),
        pytest.param([A, comp("b", parents=["a"], code="x = 1")],
                     [A, comp("b", parents=["a"], code="x = 2")], [], [], [], id="code-only"),
        pytest.param([A, B, C], [A, B, comp("c", parents=["b", "a"])], [], ["c"], [],
                     id="parent-order"),
        pytest.param([A, B], [comp("a", name="Renamed"), B], [], ["a"], [], id="name"),
        pytest.param([A, B], [A, comp("b", parents=["a"], execution_status="successful",
                                      diskcache_status="cached")], [], ["b"], [], id="status"),
        pytest.param([A], [comp("a", diskcache_dir="/cache/a")], [], ["a"], [], id="cache-dir"),
        pytest.param([A], [comp("a", metadata={"tags": ["t"]})], [], ["a"], [], id="metadata"),
        pytest.param([A], [comp("a", summary={"outputs": {"df": "DataFrame"}})], [], ["a"], [],
                     id="summary"),
        pytest.param([comp("a", captured=[{"name": "x"}, {"name": "y"}])],
                     [comp("a", captured=[{"name": "y"}, {"name": "x"}])], [], ["a"], [],
                     id="captured-order"),
        pytest.param([A, B], [A, comp("c", parents=["a"])], ["c"], [], ["b"],
                     id="added-and-deleted"),
        pytest.param([], [comp("a", name="First"), comp("a", name="Second")], ["a"], [], [],
                     id="duplicate-later-wins"),
        pytest.param([comp("a", name="Second")],
                     [comp("a", name="First"), comp("a", name="Second")],
                     [], [], [], id="duplicate-later-compared"),
        pytest.param([comp("a", name="Second"), comp("a", name="First")],
                     [comp("a", name="Second")],
                     [], ["a"], [], id="duplicate-in-previous"),
    ],
)
def test_diff(previous, current, added, revised, deleted):
    update = get_graph_delta_info(pipeline("prev", *previous), pipeline("curr", *current))
    assert isinstance(update, ZEBQuilloDagUpdateModel)
    as_map = update.dict()
    assert as_map["identifier"] == "curr"  # always the current pipeline's
    changes = as_map["updated_components"]
    assert sorted(changes["added"]) == added
    assert sorted(changes["revised"]) == revised
    assert sorted(changes["deleted"]) == deleted

    # Added and revised entries carry the current values (of the last duplicate).
    latest = {c.identifier: c for c in pipeline("x", *current).graph.components}
    for key, component in [*changes["added"].items(), *changes["revised"].items()]:
        model = latest[key]
        assert component == {
            "identifier": key, "name": model.name, "metadata": model.metadata.dict(),
            "execution_status": model.execution_status, "diskcache_status": model.diskcache_status,
            "diskcache_dir": model.diskcache_dir, "summary": model.summary.dict(),
            "captured": [c.dict() for c in model.captured],
            "parent_ids": [p["id"] for p in model.parents],
        }


def test_diff_reads_only_and_takes_arguments_by_name():
    previous, current = pipeline("p", A, B), pipeline("c", A, comp("b", name="New", parents=["a"]))
    before = (previous.model_dump(), current.model_dump())
    update = get_graph_delta_info(prev_dag_info=previous, curr_dag_info=current)
    assert (previous.model_dump(), current.model_dump()) == before
    assert json.dumps(update.dict()["updated_components"]["revised"]["b"]) == (
        '{"identifier": "b", "name": "New", "metadata": {"description": "", "tags": [], '
        '"cell_index": null}, "execution_status": "invalid", "diskcache_status": "uncached", '
        '"diskcache_dir": null, "summary": {"outputs": {}, "elapsed_seconds": null}, '
        '"captured": [], "parent_ids": ["a"]}'
    )
    with pytest.raises(TypeError):
        get_graph_delta_info(previous)


def _duck_component(**overrides):
    values = dict(identifier="a", name="A", metadata=ZEBQuilloComponentMetadataModel(),
                  execution_status="invalid", diskcache_status="uncached", diskcache_dir=None,
                  summary=ZEBQuilloComponentOutputsSummaryModel(), captured=[], parents=[])
    return SimpleNamespace(**{**values, **overrides})


@pytest.mark.parametrize(
    "component, error",
    [
        (_duck_component(parents=[{"name": "b"}]), KeyError),  # a parent without "id"
        (_duck_component(metadata={"tags": []}), TypeError),  # a value the record refuses
        (_duck_component(parents=[{"id": 7}]), TypeError),
    ],
)
def test_diff_failures_reach_the_caller(component, error):
    empty = pipeline("K")
    bad = SimpleNamespace(identifier="K", graph=SimpleNamespace(components=[component]))
    with pytest.raises(error):
        get_graph_delta_info(empty, bad)
