"""The SDK stand-in and the command-line parameter utilities: parameters of a pipeline, its run
in process, the callback to an endpoint, the loaders and the writers."""

import json
import os
import stat
import threading

import pytest

from pipelines import component, pipeline_map
from zeb_quillo.cli.utils import parse_parameters, update_parameters
from zeb_quillo.sdk.pipeline import Callback, QuilloPipeline
from zeb_quillo.sdk.utils import (load_quillo_pipeline_from_ipynb, load_quillo_pipeline_from_json,
                                  load_quillo_pipeline_from_kfp)
from zeb_quillo_core.misc.models import ZEBQuilloPipelineModel


def pipeline(*components, parameters=None, callback=None):
    values = {} if parameters is None else {"parameters": parameters}
    return QuilloPipeline(ZEBQuilloPipelineModel(**pipeline_map(*components, **values)),
                          callback)


# ---- command-line parameters -------------------------------------------------------------------


@pytest.mark.parametrize(
    "triples, parsed",
    [
        ([], {}),
        ([("a", "int", "10"), ("b", "float", "3.3"), ("c", "str", " x y "), ("d", "bool", "TRUE")],
         {"a": 10, "b": 3.3, "c": " x y ", "d": True}),
        ([("z", "int", "-7"), ("y", "float", "1e3"), ("x", "bool", "off"), ("w", "str", "")],
         {"z": -7, "y": 1000.0, "x": False, "w": ""}),
        ([("é", "bool", "0"), ("_n", "float", "inf")], {"é": False, "_n": float("inf")}),
    ],
    ids=["none", "each type", "signs, exponents, empty", "unicode name, infinity"],
)
def test_parse_parameters(triples, parsed):
    result = parse_parameters(params=tuple(triples))
    assert result == parsed and list(result) == list(parsed)
    assert [type(v) for v in result.values()] == [type(v) for v in parsed.values()]


@pytest.mark.parametrize(
    "triples, message",
    [
        ([("a", "integer", "1")],
         "Parameter 'a' has the unknown type 'integer'; the types are int, float, str, bool."),
        ([("a", "Int", "1")], "Parameter 'a' has the unknown type 'Int'"),
        ([("a", "int", "1.5")], "Parameter 'a': '1.5' is not a valid int value."),
        ([("rate", "float", "fast")], "Parameter 'rate': 'fast' is not a valid float value."),
        ([("flag", "bool", "maybe")], "Parameter 'flag': 'maybe' is not a valid bool value."),
        ([("a", "int", "1"), ("a", "int", "2")], "Parameter 'a' is given more than once."),
        ([("1a", "int", "1")], "Parameter name '1a' is not a Python variable name."),
        ([("class", "str", "x")], "Parameter name 'class' is not a Python variable name."),
        ([("a", "int")], "Each parameter takes three values: its name, type and value."),
    ],
)
def test_parse_parameters_refusals(triples, message):
    with pytest.raises(ValueError) as refused:
        parse_parameters(params=triples)
    assert str(refused.value).startswith(message)


def test_update_parameters():
    current = {"a": 1, "b": "x", "c": 2.0}
    assert update_parameters(parameters=current, passed_parameters={"c": 3.5, "a": 7}) == {
        "a": 7, "b": "x", "c": 3.5}
    assert current == {"a": 1, "b": "x", "c": 2.0}
    with pytest.raises(ValueError) as refused:
        update_parameters(parameters=current, passed_parameters={"a": 2, "zz": 1, "yy": 2})
    assert str(refused.value) == ("The pipeline defines no parameter named 'zz', 'yy' "
                                  "(its parameters: a, b, c).")
    with pytest.raises(ValueError, match=r"named 'a' \(its parameters: none\)"):
        update_parameters(parameters={}, passed_parameters={"a": 1})


# ---- parameters of a pipeline ------------------------------------------------------------------

CELL = (
    "# Defaults\n"
    "alpha = 0.5  # learning rate\n"
    "name: str = 'prod'\n"
    "beta = alpha * 2\n"
    "label = 'é'; count = 3\n"
    "sizes = [1, 2]\n"
    "text = 'one'\n"
    "text += 'two'\n"
    "x, y = 1, 2\n"
    "import os as sep\n"
    "sep = '-'\n"
    "if True:\n"
    "    deep = 1\n"
    "def helper():\n"
    "    return 1\n"
    "big = 1_000\n"
)


def test_parameters_view_holds_literal_assignments():
    assert pipeline(parameters=CELL).parameters_view == {
        "alpha": 0.5, "name": "prod", "label": "é", "count": 3, "sizes": [1, 2], "sep": "-",
        "big": 1000}
    assert pipeline(parameters=None).parameters_view == {}
    assert pipeline().parameters_view == {}
    with pytest.raises(ValueError, match="The parameters cell is not valid Python"):
        pipeline(parameters="a = (").parameters_view


@pytest.mark.parametrize(
    "new, lines",
    [
        ({"alpha": 0.1}, {1: "alpha = 0.1  # learning rate"}),
        ({"name": "dev", "count": -4}, {2: "name: str = 'dev'", 4: "label = 'é'; count = -4"}),
        ({"label": "a\nb'c"}, {4: "label = \"a\\nb'c\"; count = 3"}),
        ({"alpha": float("nan"), "big": 1000}, {1: "alpha = float('nan')  # learning rate"}),
        ({"sizes": True}, {5: "sizes = True"}),
    ],
    ids=["one value", "two on shared lines", "quotes and line break", "non-finite, unchanged",
         "another type"],
)
def test_set_parameters_rewrites_values_in_place(new, lines):
    p = pipeline(parameters=CELL)
    p.set_parameters(new_parameters=new)
    expected = CELL.split("\n")
    for index, line in lines.items():
        expected[index] = line
    assert p.model.parameters.split("\n") == expected


def test_new_parameters_reach_the_run_and_later_code(capsys):
    p = pipeline(component("show", code="print(alpha, beta, count, name)\n"),
                 parameters=CELL.replace("\n", "\r\n"))
    p.set_parameters(new_parameters=update_parameters(
        parameters=p.parameters_view,
        passed_parameters=parse_parameters(params=[("alpha", "float", "2"),
                                                   ("name", "str", "x y")])))
    assert p.execute_all().status
    assert capsys.readouterr().out == "2.0 4.0 3 x y\n"


@pytest.mark.parametrize(
    "new, error, message",
    [
        ({"beta": 1}, ValueError, "The pipeline has no parameter named 'beta'."),
        ({"deep": 1, "text": 2}, ValueError, "The pipeline has no parameter named 'deep', 'text'."),
        ({"alpha": object()}, TypeError, "parameter 'alpha': a object value cannot be written"),
        ([("alpha", 1)], TypeError, "new_parameters must be a mapping, not list"),
    ],
)
def test_set_parameters_refusals(new, error, message):
    p = pipeline(parameters=CELL)
    with pytest.raises(error) as refused:
        p.set_parameters(new_parameters=new)
    assert str(refused.value).startswith(message)
    assert p.model.parameters == CELL


# ---- execution ---------------------------------------------------------------------------------

ORDERED = [
    component("report", ["train"], code="log.append('report'); print('score', score)\n"),
    component("load", code="log = ['load']\ndata = list(range(n))\n"),
    component("train", ["load"], code="log.append('train'); score = sum(data)\n"),
]


def test_execute_all_runs_parents_first_in_one_namespace(capsys):
    p = pipeline(*ORDERED, parameters="n = 4\n")
    result = p.execute_all(optimize_memory=True, send_to_front=False, verbose=True)
    assert (result.status, result.executed, result.failed, result.error) == (
        True, ["load", "train", "report"], None, None)
    out, err = capsys.readouterr()
    assert out == "score 6\n"
    assert [line.split(":")[0] for line in err.splitlines()] == ["LOAD", "TRAIN", "REPORT"]
    assert [c.execution_status for c in p.model.graph.components] == ["successful"] * 3
    # A second run starts from a fresh namespace again.
    assert p.execute_all().status and capsys.readouterr().out == "score 6\n"


@pytest.mark.parametrize(
    "codes, failed, error, executed",
    [
        ({"load": "log = []\ndata = [1]\n", "train": "score = 1 / 0\n"}, "train",
         ZeroDivisionError, ["load"]),
        ({"load": "data = (\n"}, "load", SyntaxError, []),
        ({"report": "print(undefined_name)\n"}, "report", NameError, ["load", "train"]),
        ({"train": "import sys; sys.exit(0)\n"}, "train", None, ["load"]),
    ],
    ids=["raises", "does not compile", "name error last", "exits"],
)
def test_a_failing_component_stops_the_run_without_raising(capsys, codes, failed, error,
                                                           executed):
    components = [{**c, "code": codes.get(c["identifier"], c["code"])} for c in ORDERED]
    p = pipeline(*components, parameters="n = 1\n")
    if error is None:  # a request to exit is not a failure of the component: it passes
        with pytest.raises(SystemExit):
            p.execute_all()
        return
    result = p.execute_all()
    assert (result.status, result.failed, type(result.error), result.executed) == (
        False, failed, error, executed)
    err = capsys.readouterr().err
    assert f'File "<component {failed.upper()}>"' in err and error.__name__ in err
    assert "execute_all" not in err  # the traceback starts in the component's code
    statuses = {c.identifier: c.execution_status for c in p.model.graph.components}
    assert statuses[failed] == "failed"
    assert [i for i, s in statuses.items() if s == "successful"] == executed


def test_a_failing_parameters_cell_runs_no_component():
    result = pipeline(*ORDERED, parameters="n = int('x')\n").execute_all()
    assert (result.status, result.failed, type(result.error), result.executed) == (
        False, "", ValueError, [])


# ---- callback ----------------------------------------------------------------------------------


def callback_pipeline(double, *components, token="s3cret", timeout=5):
    double.route("POST", "/callback", json={})
    model = ZEBQuilloPipelineModel(**pipeline_map(*components))
    return QuilloPipeline(model, Callback(double.url + "/callback", token, timeout))


def test_callback_posts_one_event_per_component_with_the_token(platform_double):
    platform_double.token = "s3cret"
    codes = {"load": "n = 2\n" + ORDERED[1]["code"], "report": "1 / 0\n"}
    components = [{**c, "code": codes.get(c["identifier"], c["code"])} for c in ORDERED]
    result = callback_pipeline(platform_double, *components).execute_all()
    assert result.status is False
    events = [r.json for r in platform_double.requests_to("POST", "/callback")]
    assert [(e["component_id"], e["status"]) for e in events] == [
        ("load", "successful"), ("train", "successful"), ("report", "failed")]
    assert all(r.headers["Authorization"] == "Bearer s3cret"
               for r in platform_double.requests_to("POST", "/callback"))
    assert events[0]["procedure"] == "component:executed"
    assert events[0]["pipeline_id"] == "from-the-producer" and events[0]["error"] is None
    assert events[2]["error"] == "ZeroDivisionError: division by zero"
    assert isinstance(events[1]["elapsed_seconds"], float)


WHY = {"refused token": "the endpoint answered 401", "server error": "the endpoint answered 500",
       "slow": "no answer within 1 s", "no server": "could not connect"}


@pytest.mark.parametrize("failure", sorted(WHY))
def test_a_failing_callback_is_reported_once_and_the_run_goes_on(platform_double, capsys,
                                                                 failure, dead_address):
    platform_double.token = "s3cret"
    p = callback_pipeline(platform_double, *ORDERED,
                          token="wrong" if failure == "refused token" else "s3cret", timeout=1)
    p.model.graph.components[1].code = "n = 3\n" + p.model.graph.components[1].code
    if failure == "server error":
        platform_double.route("POST", "/callback", status=500, json={})
    elif failure == "slow":  # answers only once the run is over
        release = threading.Event()
        platform_double.route("POST", "/callback",
                              handler=lambda request: (release.wait(60), (200, {}, {}))[1])
    elif failure == "no server":
        p.callback.endpoint = f"http://{dead_address}/callback"
    result = p.execute_all()
    if failure == "slow":
        release.set()
    assert result.status and result.executed == ["load", "train", "report"]
    out, err = capsys.readouterr()
    assert out == "score 3\n"
    assert err.count("the callback to") == 1 and "no further events are sent" in err
    assert WHY[failure] in err
    assert "s3cret" not in err and "wrong" not in err
    expected = 0 if failure == "no server" else 1
    assert len(platform_double.requests_to("POST", "/callback")) == expected


@pytest.mark.parametrize(
    "options, message",
    [
        (dict(endpoint="localhost:8888"), "The callback endpoint must be an http or https URL"),
        (dict(endpoint="file:///etc/passwd"), "The callback endpoint must be an http or https URL"),
        (dict(endpoint="http:///path"), "The callback endpoint must be an http or https URL"),
        (dict(timeout=0), "The callback timeout must be a positive number of seconds."),
        (dict(timeout=-5), "The callback timeout must be a positive number of seconds."),
    ],
)
def test_loaders_check_the_callback_only_when_it_is_on(tmp_path, options, message):
    file = tmp_path / "p.json"
    file.write_text(json.dumps(ZEBQuilloPipelineModel(
        **pipeline_map(*ORDERED)).to_zebquillo_dict()))
    assert load_quillo_pipeline_from_json(file=str(file), **options).callback is None
    with pytest.raises(ValueError) as refused:
        load_quillo_pipeline_from_json(file=str(file), use_callback=True, **options)
    assert str(refused.value).startswith(message)


# ---- loaders and writers -----------------------------------------------------------------------

WRITERS = {".ipynb": ("convert_to_ipynb", load_quillo_pipeline_from_ipynb),
           ".json": ("convert_to_json", load_quillo_pipeline_from_json),
           ".yaml": ("convert_to_kfp", load_quillo_pipeline_from_kfp)}


@pytest.mark.parametrize("suffix", sorted(WRITERS))
def test_each_writer_reads_back_through_its_loader(tmp_path, suffix):
    writer, loader = WRITERS[suffix]
    original = pipeline(*ORDERED, parameters="n = 5\n")
    target = tmp_path / ("pipeline" + suffix)
    getattr(original, writer)(file=str(target))
    back = loader(file=str(target))
    expected = original.model.to_zebquillo_dict()["components"]
    if suffix == ".ipynb":  # a notebook holds the components parents first
        order = ["load", "train", "report"]
        expected.sort(key=lambda c: order.index(c["component_id"]))
    assert back.model.to_zebquillo_dict()["components"] == expected
    assert back.parameters_view == {"n": 5}
    assert os.listdir(tmp_path) == [target.name]


def test_notebook_without_a_name_is_named_after_its_file(tmp_path):
    file = tmp_path / "churn model.ipynb"
    file.write_text(json.dumps({"nbformat": 4, "nbformat_minor": 5, "metadata": {},
                                "cells": [{"cell_type": "code", "source": "x = 1",
                                           "metadata": {}, "outputs": []}]}))
    assert load_quillo_pipeline_from_ipynb(file=str(file)).model.name == "churn model.ipynb"


def test_writers_replace_the_target_whole_or_not_at_all(tmp_path):
    target = tmp_path / "out.json"
    target.write_text("old")
    os.chmod(target, 0o640)
    broken = pipeline(component("a", ["missing"]))
    with pytest.raises(ValueError, match="names parent 'missing'"):
        broken.convert_to_json(file=str(target))
    assert target.read_text() == "old" and os.listdir(tmp_path) == ["out.json"]
    pipeline(component("a")).convert_to_json(file=str(target))
    assert json.loads(target.read_text())["components"][0]["component_id"] == "a"
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o640
    with pytest.raises(FileNotFoundError):
        pipeline(component("a")).convert_to_kfp(file=str(tmp_path / "no" / "out.yaml"))


@pytest.mark.parametrize(
    "loader, text, error, message",
    [
        (load_quillo_pipeline_from_json, "{", ValueError, "is not a JSON document"),
        (load_quillo_pipeline_from_ipynb, "[1]", TypeError, "the notebook must be dict"),
        (load_quillo_pipeline_from_kfp, "spec: {templates: {}}", TypeError,
         "'spec.templates' must be list"),
        (load_quillo_pipeline_from_json, b"\xff", UnicodeDecodeError, None),
    ],
)
def test_loaders_refuse_bad_files(tmp_path, loader, text, error, message):
    file = tmp_path / "p"
    (file.write_bytes if isinstance(text, bytes) else file.write_text)(text)
    with pytest.raises(error) as refused:
        loader(file=str(file))
    if message is not None:
        assert message in str(refused.value)
    with pytest.raises(FileNotFoundError):
        loader(file=str(tmp_path / "absent"))


def test_callback_never_shows_credentials(platform_double, capsys):
    callback = Callback(f"http://user:pw@{platform_double.address}/hook?key=k3y#f", "t0k", 1)
    assert callback.send({"procedure": "component:executed"}) is False  # no route: 404
    shown = capsys.readouterr().err + repr(callback)
    assert f"http://{platform_double.address}/hook" in shown
    assert not any(secret in shown for secret in ["user", "pw", "k3y", "t0k"])
