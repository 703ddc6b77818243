"""The core library's pipeline converters: graph checks, the script, the notebook, the product
JSON and Kubeflow Pipelines YAML, and the safe, bounded YAML reading."""

import json

import nbformat
import pytest
import yaml

from pipelines import (RICH, SCRIPT_CELLS, UTF7_PAYLOAD, assert_script_is_its_cells, component,
                       pipeline_map)
from zeb_quillo.server.misc.functions import get_graph_delta_info
from zeb_quillo_core.misc.models import ZEBQuilloPipelineModel
from zeb_quillo_core.misc.pipeline_formats import parents_first, safe_load_yaml

CONVERTERS = {
    "script": lambda p: p.to_python_code(),
    "notebook": lambda p: p.to_ipynb(),
    "product JSON": lambda p: p.to_zebquillo_dict(),
    "KFP YAML": lambda p: p.to_kfp_yaml(docker_image="python:3.11"),
}


def model(*components, **values):
    return ZEBQuilloPipelineModel(**pipeline_map(*components, **values))


@pytest.mark.parametrize("converter", sorted(CONVERTERS))
@pytest.mark.parametrize(
    "components, message",
    [
        ([component("a", ["zz"])], "component 'a' names parent 'zz', which is not in the pipeline"),
        ([component("a", ["a"])], "the parents of these components form a cycle: 'a'"),
        ([component("x"), component("a", ["c"]), component("b", ["a"]), component("c", ["b"])],
         "the parents of these components form a cycle: 'a', 'b', 'c'"),
        ([component("a"), component("a")], "component id 'a' appears more than once"),
        ([{"identifier": "a", "name": "A", "parents": [{"name": "B"}]}],
         "component 'a': each parent must be a map with an 'id'"),
    ],
    ids=["unknown parent", "own parent", "cycle", "same id", "parent without id"],
)
def test_converters_refuse_a_broken_graph(converter, components, message):
    with pytest.raises(ValueError) as refused:
        CONVERTERS[converter](model(*components))
    assert str(refused.value) == message


def test_pipeline_map_of_today_still_reads_and_diffs_the_same():
    plain = model(component("a"), component("b", ["a"]))
    assert plain.graph.components[0].component_type == "PipelineComponent"
    assert plain.graph.components[0].headercolor is None
    assert not plain.has_parameters
    styled = model(component("a", headercolor="#123456", component_type="Data"),
                   component("b", ["a"]), parameters="n = 1")
    # What the front end draws a component with is not a change the diff reports.
    update = get_graph_delta_info(plain, styled).dict()
    assert update["updated_components"] == {"added": {}, "revised": {}, "deleted": []}
    added = get_graph_delta_info(ZEBQuilloPipelineModel(identifier="K"), styled).dict()
    assert list(added["updated_components"]["added"]["a"]) == [
        "identifier", "name", "metadata", "execution_status", "diskcache_status",
        "diskcache_dir", "summary", "captured", "parent_ids"]


# ---- script ------------------------------------------------------------------------------------

ORDER_CASE = [component("report", ["train"]), component("load"), component("train", ["clean"]),
              component("clean", ["load", "load"]), component("notes")]


def test_script_is_parents_first_and_stable_by_notebook_order():
    script = model(*ORDER_CASE, parameters="n = 3").to_python_code()
    compile(script, "pipeline.py", "exec")
    assert script.splitlines()[2] == "# Pipeline: churn.ipynb"
    comments = [line for line in script.splitlines() if line.startswith("# Component: ")]
    assert comments == [f"# Component: {c.upper()} (id: {c})"
                        for c in ("load", "clean", "train", "report", "notes")]
    assert script.index("# Parameters\nn = 3\n") < script.index("# Component: LOAD")


FUTURE = "from __future__ import "


@pytest.mark.parametrize(
    "codes, hoisted",
    [
        (["from __future__ import annotations\nx: Later = 1\n", "y = 2\n"], ["annotations"]),
        (["a = 1\n", '"""Doc."""\nfrom __future__ import (annotations,\n    division)\nb = 2'],
         ["annotations", "division"]),
        (["a = 1\n", "from __future__ import annotations; b: Later = 2\n",
          "from __future__ import annotations\n"], ["annotations"]),
        (["z = 1", "\"\"\"é\"\"\"; from __future__ import annotations; x: Later = 1\r"],
         ["annotations"]),
        (["é = 'ü'; from_ = 1\n", "x = 1  # from __future__ import annotations\n"], []),
        (["if a:\n\tb = 1", "while False:\n    pass\n\n\n", "# only a comment", ""], []),
    ],
    ids=["first cell", "after a docstring", "twice", "after non-ASCII on its line", "in a comment",
         "blocks and blanks"],
)
def test_script_compiles_when_each_cell_does(codes, hoisted):
    for code in codes:
        compile(code, "cell", "exec")
    components = [component(f"c{i}", code=code) for i, code in enumerate(codes)]
    script = model(*components).to_python_code()
    compile(script, "pipeline.py", "exec")
    assert [line for line in script.splitlines() if line.startswith(FUTURE)] == [
        FUTURE + feature for feature in hoisted]


# Names that try to steer how Python reads the script: coding declarations, which Python honours
# on the first two lines (utf-7 would turn UTF7_PAYLOAD into code, latin-1 would change every
# non-ASCII string), characters that end a line, and characters that no source file may hold.
TRICKY_NAMES = ["-*- coding: utf-7 -*-", "# vim: set fileencoding=latin-1 :", "coding=latin-1",
                "two\ncoding: utf-7", "carriage\rcoding: latin-1", "x\r\ny", "form\x0cfeed",
                "sep\u2028arator", "next\x85line", "nul\x00byte", "lone \ud800 surrogate",
                UTF7_PAYLOAD]


@pytest.mark.parametrize("name", TRICKY_NAMES)
@pytest.mark.parametrize("where", ["pipeline name", "pipeline id", "component name",
                                   "component id"])
def test_names_cannot_steer_how_python_reads_the_script(name, where, tmp_path):
    first = component("a", name=name if where == "component name" else UTF7_PAYLOAD,
                      code=SCRIPT_CELLS[0])
    second = component(name if where == "component id" else "b", ["a"], code=SCRIPT_CELLS[1])
    values = {"name": name} if where == "pipeline name" else {}
    if where == "pipeline id":
        values = {"name": "", "identifier": name}  # the title falls back on the id
    script = model(first, second, **values).to_python_code()
    assert_script_is_its_cells(script.encode("utf-8"), tmp_path)


# ---- notebook ----------------------------------------------------------------------------------

def test_notebook_is_valid_and_carries_the_components():
    notebook = model(*ORDER_CASE, parameters=None).to_ipynb()
    nbformat.validate(nbformat.from_dict(json.loads(json.dumps(notebook))))
    cells = notebook["cells"]
    assert cells[0]["source"] == "" and cells[0]["metadata"] == {"tags": ["parameters"]}
    assert [c["metadata"]["zeb_quillo"]["component_id"] for c in cells[1:]] == [
        "load", "clean", "train", "report", "notes"]
    assert cells[3]["metadata"]["zeb_quillo"]["parents"] == ["clean"]
    assert all(c["cell_type"] == "code" and c["outputs"] == [] for c in cells)


def test_notebook_cell_ids_are_valid_and_unique():
    ids = ["parameters", "a b", "x" * 100, "cell-3", "ok_id-1", "cell-3-2", "ümlaut"]
    notebook = model(*[component(i) for i in ids], parameters="p = 1").to_ipynb()
    nbformat.validate(nbformat.from_dict(notebook))
    cell_ids = [c["id"] for c in notebook["cells"]]
    assert len(set(cell_ids)) == len(cell_ids)
    assert "ok_id-1" in cell_ids


@pytest.mark.parametrize(
    "values",
    [RICH,
     pipeline_map(component("a", code="", name="tagged", metadata={"tags": ["parameters", "x"]}),
                  component("b", ["a", "a"], code="b = 1\r\n"), parameters=None),
     pipeline_map(component("cell-2"), component("solo"), python_requirements=["numpy"])],
    ids=["rich", "null parameters, a component tagged parameters", "no parameters"],
)
def test_notebook_reads_back_as_the_same_pipeline(values):
    pipeline = ZEBQuilloPipelineModel(**values)
    notebook = json.loads(json.dumps(pipeline.to_ipynb()))
    back = ZEBQuilloPipelineModel.from_ipynb(notebook)
    # The notebook holds the components parents first, and a cell's source cannot be null;
    # everything else comes back as it was.
    order = [c.identifier for c in parents_first(pipeline)]
    assert [c.identifier for c in back.graph.components] == order
    expected = pipeline.to_zebquillo_dict()
    expected["components"].sort(key=lambda c: order.index(c["component_id"]))
    if "parameters" in expected and expected["parameters"] is None:
        expected["parameters"] = ""
    assert back.to_zebquillo_dict() == expected
    tags = {c.identifier: c.metadata.tags for c in pipeline.graph.components}
    assert [c.metadata.tags for c in back.graph.components] == [tags[i] for i in order]
    assert back.to_ipynb() == notebook


def test_plain_notebook_reads_as_a_chain_in_notebook_order():
    notebook = nbformat.v4.new_notebook(cells=[
        nbformat.v4.new_markdown_cell("# Title"),
        nbformat.v4.new_code_cell("n = 3", metadata={"tags": ["parameters"]}),
        nbformat.v4.new_code_cell("x = n * 2"),
        nbformat.v4.new_raw_cell("raw"),
        nbformat.v4.new_code_cell(["y = x\n", "print(y)"], metadata={"tags": ["keep"]}),
    ])
    notebook = json.loads(json.dumps(notebook))
    del notebook["cells"][4]["id"]  # nbformat 4.4 cells have none
    pipeline = ZEBQuilloPipelineModel.from_ipynb(notebook)
    assert pipeline.parameters == "n = 3" and pipeline.name == "" and pipeline.identifier
    first, second = pipeline.graph.components
    assert (first.identifier, first.name, first.parents) == (
        notebook["cells"][2]["id"], notebook["cells"][2]["id"], [])
    assert (second.identifier, second.code, second.parents, second.metadata.tags) == (
        "cell-5", "y = x\nprint(y)", [{"id": first.identifier}], ["keep"])


NB = {"nbformat": 4, "nbformat_minor": 5, "metadata": {}}


def nb_with(*cells, **values):
    return {**NB, "cells": list(cells), **values}


def code_cell(source="", **metadata):
    return {"cell_type": "code", "source": source, "metadata": metadata, "outputs": []}


@pytest.mark.parametrize(
    "notebook, error, message",
    [
        ([], TypeError, "the notebook must be dict, not list"),
        ({**NB, "nbformat": 3, "worksheets": []}, ValueError,
         "the notebook is in nbformat 3; only nbformat 4 is read"),
        (NB, ValueError, "the notebook has no 'cells'"),
        (nb_with("x = 1"), TypeError, "cell 1 must be dict, not str"),
        (nb_with(code_cell(7)), TypeError, "cell 1: 'source' must be str, not int"),
        (nb_with(code_cell(["a", 1])), TypeError, "each item of cell 1: 'source' must be str, "
                                                  "not int"),
        (nb_with(code_cell(tags=["parameters"]), code_cell("x", tags=["parameters"])),
         ValueError, "cell 2 is a second cell tagged 'parameters'"),
        (nb_with(code_cell(zeb_quillo={"component_id": "a", "parents": ["b"]})), ValueError,
         "component 'a' names parent 'b', which is not in the pipeline"),
        (nb_with(code_cell(zeb_quillo={"component_id": "a", "parents": "b"})), TypeError,
         "component 'a': 'parents' must be list, not str"),
        (nb_with(code_cell(zeb_quillo={"component_id": "a"}),
                 code_cell(zeb_quillo={"component_id": "a"})), ValueError,
         "component id 'a' appears more than once"),
        (nb_with(metadata={"zeb_quillo": {"python_requirements": "pandas"}}), TypeError,
         "the notebook's 'zeb_quillo' metadata: 'python_requirements' must be list, not str"),
    ],
    ids=["list", "nbformat 3", "no cells", "cell not a map", "source number",
         "source list item", "two parameters cells", "unknown parent", "parents text",
         "same id", "requirements text"],
)
def test_notebook_refusals(notebook, error, message):
    with pytest.raises(error) as refused:
        ZEBQuilloPipelineModel.from_ipynb(notebook)
    assert str(refused.value) == message


# ---- product JSON ------------------------------------------------------------------------------

def test_product_json_round_trip_keeps_everything_it_carries():
    pipeline = ZEBQuilloPipelineModel(**RICH)
    as_map = pipeline.to_zebquillo_dict()
    assert list(as_map) == ["identifier", "name", "python_requirements", "parameters",
                            "components"]
    assert as_map["components"][0] == {
        "component_id": "train", "component_name": "Train the modèle",
        "component_type": "PipelineComponent", "cell_code": RICH["graph"]["components"][0]["code"],
        "headercolor": None,
        "parents": [{"id": "features", "name": "Features ✓"},
                    {"id": "load", "name": "Load data"}]}
    back = ZEBQuilloPipelineModel.from_zebquillo_dict(json.loads(json.dumps(as_map)))
    assert back.to_zebquillo_dict() == as_map

    without = {k: v for k, v in as_map.items() if k != "parameters"}
    assert "parameters" not in ZEBQuilloPipelineModel.from_zebquillo_dict(
        without).to_zebquillo_dict()
    nulled = ZEBQuilloPipelineModel.from_zebquillo_dict({**without, "parameters": None})
    assert nulled.to_zebquillo_dict()["parameters"] is None


@pytest.mark.parametrize(
    "data, error, message",
    [
        ([], TypeError, "the pipeline must be dict, not list"),
        ({"components": {}}, TypeError, "'components' must be list, not dict"),
        ({"components": ["a"]}, TypeError, "component 1 must be dict, not str"),
        ({"components": [{"component_id": "a", "component_name": "A"}]}, ValueError,
         "component 1 has no 'cell_code'"),
        ({"components": [{"component_id": 1, "component_name": "A", "cell_code": ""}]},
         TypeError, "component 1: 'component_id' must be str, not int"),
        ({"components": [{"component_id": "a", "component_name": "A", "cell_code": "",
                          "parents": [{"name": "B"}]}]}, ValueError,
         "component 'a': a parent has no 'id'"),
        ({"components": [{"component_id": "a", "component_name": "A", "cell_code": "",
                          "headercolor": 5}]}, TypeError,
         "component 'a': 'headercolor' must be str or null, not int"),
        ({"components": [], "python_requirements": "pandas"}, TypeError,
         "'python_requirements' must be list, not str"),
        ({"components": [], "parameters": ["n = 1"]}, TypeError,
         "'parameters' must be str or null, not list"),
    ],
)
def test_product_json_refusals(data, error, message):
    with pytest.raises(error) as refused:
        ZEBQuilloPipelineModel.from_zebquillo_dict(data)
    assert str(refused.value) == message


# ---- Kubeflow Pipelines YAML -------------------------------------------------------------------

TRICKY_CODE = [
    "", "x = 1", "x = 1\n", "\n\nx = 1\n\n", "  leading = 'spaces'\n", "trailing = 1   \n",
    "a = '\t'\n\tb\n", "crlf = 1\r\nnext = 2\r\n", "cr = 1\rnext = 2", "key: value",
    "- item\n- other", "# just a comment", "'single' + \"double\" + `back`", "back\\slash\\n",
    "é = 'ü' + '😀' + '中文'", "ctrl = '\x1b[0m\x07\x00'", "nel = '\x85' + '\u2028' + '\u2029'",
    "bom = '\ufeff'", "x" * 300 + " " + "y" * 300, "%YAML 1.1\n---\n...\n", "!!python/none",
    "&anchor *alias", "null", "~", "yes", "0x1F", "1e3", "2024-01-01",
]


@pytest.mark.parametrize("code", TRICKY_CODE)
def test_yaml_round_trip_keeps_any_code(code):
    pipeline = model(component("a", code=code, name=code[:40] or "empty"),
                     component("b", ["a"], code=code[::-1]), parameters=code,
                     python_requirements=[code])
    text = pipeline.to_kfp_yaml(docker_image="python:3.11")
    # The export re-writes the document with PyYAML's defaults; both forms read back whole.
    for form in (text, yaml.dump(yaml.safe_load(text))):
        back = ZEBQuilloPipelineModel.from_kfp_yaml(yaml_str=form)
        assert back.to_zebquillo_dict() == pipeline.to_zebquillo_dict()


def test_yaml_is_an_argo_workflow_written_unsorted_in_raw_utf8():
    text = ZEBQuilloPipelineModel(**RICH).to_kfp_yaml(docker_image="python:3.12")
    assert "Train the modèle" in text and "\\x" not in text
    document = yaml.safe_load(text)
    assert list(document) == ["apiVersion", "kind", "metadata", "spec"]
    assert document["kind"] == "Workflow"
    spec = document["spec"]
    dag = next(t for t in spec["templates"] if t["name"] == spec["entrypoint"])
    containers = {t["name"]: t["container"] for t in spec["templates"] if "container" in t}
    assert len(containers) == 3
    assert {c["image"] for c in containers.values()} == {"python:3.12"}
    tasks = {t["name"]: t.get("dependencies", []) for t in dag["dag"]["tasks"]}
    assert tasks == {"train-the-mod-le": ["features", "load-data"], "load-data": [],
                     "features": ["load-data"]}
    assert containers["load-data"]["args"] == [RICH["graph"]["components"][1]["code"]]


def test_foreign_workflow_reads_by_template_names():
    text = """
apiVersion: argoproj.io/v1alpha1
kind: Workflow
metadata: {generateName: etl-}
spec:
  entrypoint: main
  templates:
  - name: main
    dag:
      tasks:
      - {name: t2, template: second, dependencies: [t1]}
      - {name: t1, template: first}
  - name: first
    container: {image: python:3.11, command: [python, -c], args: ["a = 1"]}
  - name: second
    container: {image: python:3.11, command: [python3, -c], args: ["b = a"]}
"""
    pipeline = ZEBQuilloPipelineModel.from_kfp_yaml(yaml_str=text)
    assert pipeline.name == "etl"
    assert pipeline.to_zebquillo_dict()["components"] == [
        {"component_id": "first", "component_name": "first", "component_type": "PipelineComponent",
         "cell_code": "a = 1", "headercolor": None, "parents": []},
        {"component_id": "second", "component_name": "second",
         "component_type": "PipelineComponent", "cell_code": "b = a", "headercolor": None,
         "parents": [{"id": "first", "name": "first"}]},
    ]


WORKFLOW = "spec:\n  entrypoint: main\n  templates:\n"


@pytest.mark.parametrize(
    "text, error, message",
    [
        (None, TypeError, "yaml_str must be str, not NoneType"),
        (b"spec: {}", TypeError, "yaml_str must be str, not bytes"),
        ("", TypeError, "the Kubeflow Pipelines document must be dict, not NoneType"),
        ("[1]", TypeError, "the Kubeflow Pipelines document must be dict, not list"),
        ("kind: Workflow", ValueError, "the Kubeflow Pipelines document has no 'spec'"),
        ("spec: {templates: {}}", TypeError, "'spec.templates' must be list, not dict"),
        (WORKFLOW + "  - {container: {}}\n", ValueError, "a template has no 'name'"),
        (WORKFLOW + "  - {name: a, container: {command: [sh, -c], args: [ls, -l]}}\n",
         ValueError, "template 'a': the container does not run Python code given with -c"),
        (WORKFLOW + "  - {name: a, container: {command: [python3, -c], args: [1]}}\n",
         ValueError, "template 'a': the container does not run Python code given with -c"),
        (WORKFLOW + "  - {name: a, container: {}}\n  - {name: a, container: {}}\n",
         ValueError, "template 'a' appears more than once"),
        (WORKFLOW + "  - {name: main, dag: {tasks: [{name: t, template: gone}]}}\n",
         ValueError, "task 't' runs template 'gone', which is not a container template of the "
                     "document"),
        (WORKFLOW + "  - {name: main, dag: {tasks: [{name: t, template: a, dependencies: [u]}]}}\n"
                    "  - {name: a, container: {command: [python3, -c], args: ['']}}\n",
         ValueError, "task 't' depends on 'u', which is not a task of the pipeline"),
        (WORKFLOW + "  - {name: main, dag: {tasks: [{name: t, template: a, dependencies: [t]}]}}\n"
                    "  - {name: a, container: {command: [python3, -c], args: ['']}}\n",
         ValueError, "the parents of these components form a cycle: 'a'"),
        ("metadata: {annotations: {python_packages: '[1'}}\nspec: {templates: []}\n", ValueError,
         "the Kubeflow Pipelines document: annotation 'python_packages' is not JSON text: "
         "Expecting ',' delimiter: line 1 column 3 (char 2)"),
        ("spec: !!python/object/apply:os.getpid []\n", yaml.constructor.ConstructorError, None),
    ],
    ids=["none", "bytes", "empty", "list", "no spec", "templates map", "template without name",
         "shell container", "code not text", "same template twice", "unknown template",
         "unknown dependency", "cycle", "bad package list", "python tag"],
)
def test_kfp_yaml_refusals(text, error, message):
    with pytest.raises(error) as refused:
        ZEBQuilloPipelineModel.from_kfp_yaml(yaml_str=text)
    if message is not None:
        assert str(refused.value) == message


def test_alias_budget_counts_expanded_nodes():
    shared = "base: &b {a: 1, b: [x, y]}\nuses: [" + ", ".join(["*b"] * 100) + "]\n"
    # The root, its two keys, the base map (itself, two keys, 1 and the list of two: 7 nodes)
    # and the list of 100 copies of it (701 nodes): 711.
    assert safe_load_yaml(shared, max_nodes=711)["uses"][99] == {"a": 1, "b": ["x", "y"]}
    with pytest.raises(ValueError, match="more than 710 nodes"):
        safe_load_yaml(shared, max_nodes=710)
    merged = "base: &b {a: 1}\nitems:\n" + "".join(
        f"  - {{<<: [{', '.join(['*b'] * 50)}], n: {i}}}\n" for i in range(50))
    with pytest.raises(ValueError, match="too large"):
        safe_load_yaml(merged, max_nodes=5000)
