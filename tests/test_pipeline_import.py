"""The pipeline imports through a real server: the product JSON and the Kubeflow Pipelines YAML
endpoints, their replies and failures, unsafe YAML, and the round trips from a posted pipeline
through the export downloads back into the imports."""

import base64
import json

import nbformat
import pytest

from pipelines import RICH, component, pipeline_map
from zeb_quillo.server.handlers.graph_sync_api import dag_cabinet
from zeb_quillo_core.misc.models import ZEBQuilloPipelineModel

QUILLO = ("zeb-quillo", "pipeline", "import", "quillo")
KFP = ("zeb-quillo", "pipeline", "import", "kfp")

# The round trips post pipelines to the store: each test starts and ends with it empty.
pytestmark = pytest.mark.usefixtures("empty_cabinet")


def as_quillo(pipeline):
    """The body value of the product JSON endpoint: the pipeline's JSON text."""
    return json.dumps(pipeline.to_zebquillo_dict())


def as_kfp(pipeline):
    return pipeline.to_kfp_yaml(docker_image="python:3.11")


# Each endpoint: its route, its text key and how a pipeline is written for it.
ENDPOINTS = {"quillo": (QUILLO, "pipeline", as_quillo), "kfp": (KFP, "kfp_yaml", as_kfp)}


@pytest.fixture(params=sorted(ENDPOINTS))
def endpoint(request):
    return ENDPOINTS[request.param]


async def send(jp_fetch, route, body):
    data = body if isinstance(body, (str, bytes)) else json.dumps(body)
    return await jp_fetch(*route, method="POST", body=data, raise_error=False)


def reply_of(response):
    assert response.headers["Content-Type"] == "application/json"
    assert int(response.headers["Content-Length"]) == len(response.body)
    reply = json.loads(response.body)
    assert list(reply) == ["message", "result"]
    return reply


def expected_entries(pipeline_map_):
    """The component list that the import must answer for a pipeline map."""
    by_id = {c["identifier"]: c for c in pipeline_map_["graph"]["components"]}
    entries = []
    if "parameters" in pipeline_map_:
        entries.append({"component_id": "", "component_name": "Parameters",
                        "component_type": "PipelineParameters",
                        "cell_code": pipeline_map_["parameters"]})
    for c in pipeline_map_["graph"]["components"]:
        entries.append({
            "component_id": c["identifier"], "component_name": c["name"],
            "component_type": c.get("component_type", "PipelineComponent"),
            "cell_code": c["code"], "headercolor": c.get("headercolor"),
            "parents_name": [by_id[p["id"]]["name"] for p in c["parents"]],
        })
    return entries


# ---- replies -----------------------------------------------------------------------------------

@pytest.mark.parametrize("import_type", [None, "dag", "DAG", "Dag"])
async def test_component_list(jp_fetch, endpoint, import_type):
    route, key, write = endpoint
    body = {key: write(ZEBQuilloPipelineModel(**RICH)), "base64_encode": True}
    if import_type is not None:
        body["import_type"] = import_type
    response = await send(jp_fetch, route, body)
    assert response.code == 200
    reply = reply_of(response)
    assert reply == {"message": "Success.", "result": expected_entries(RICH)}
    assert [list(entry) for entry in reply["result"][1:]] == [
        ["component_id", "component_name", "component_type", "cell_code", "headercolor",
         "parents_name"]] * 3
    assert list(reply["result"][0]) == ["component_id", "component_name", "component_type",
                                        "cell_code"]


@pytest.mark.parametrize(
    "parameters, first",
    [
        ({}, None),
        ({"parameters": None}, None),
        ({"parameters": "n = 3\n"}, "n = 3\n"),
    ],
    ids=["absent", "null", "text"],
)
async def test_parameters_entry_follows_the_presence_of_the_key(jp_fetch, endpoint, parameters,
                                                                first):
    route, key, write = endpoint
    source = pipeline_map(component("a"), component("b", ["a"]), **parameters)
    reply = reply_of(await send(jp_fetch, route, {key: write(ZEBQuilloPipelineModel(**source))}))
    entries = reply["result"]
    if parameters:
        assert entries[0] == {"component_id": "", "component_name": "Parameters",
                              "component_type": "PipelineParameters", "cell_code": first}
        entries = entries[1:]
    assert [e["component_id"] for e in entries] == ["a", "b"]
    assert [e["parents_name"] for e in entries] == [[], ["A"]]


async def test_empty_pipeline_is_an_empty_list(jp_fetch):
    response = await send(jp_fetch, QUILLO, {"pipeline": json.dumps({"components": []})})
    assert (response.code, reply_of(response)) == (200, {"message": "Success.", "result": []})


@pytest.mark.parametrize(
    "import_type, base64_encode, encoded",
    [
        ("ipynb", None, False),
        ("IPYNB", False, False),
        ("Ipynb", 0, False),
        ("ipynb", "", False),
        ("ipynb", [], False),
        ("ipynb", True, True),
        ("ipynb", "false", True),
        ("ipynb", 1, True),
        ("ipynb", [0], True),
        ("ipynb", {"a": 1}, True),
    ],
)
async def test_notebook_text(jp_fetch, endpoint, import_type, base64_encode, encoded):
    route, key, write = endpoint
    body = {key: write(ZEBQuilloPipelineModel(**RICH)), "import_type": import_type}
    if base64_encode is not None:
        body["base64_encode"] = base64_encode
    reply = reply_of(await send(jp_fetch, route, body))
    assert reply["message"] == "Success."
    text = reply["result"]
    assert isinstance(text, str)
    if encoded:
        text = base64.b64decode(text).decode("utf-8")
    notebook = json.loads(text)
    assert text == json.dumps(notebook)  # one line, Python's separators, \u escapes
    assert text.isascii() and "\\u00e8" in text
    nbformat.validate(nbformat.from_dict(notebook))
    cells = notebook["cells"]
    assert cells[0]["metadata"]["tags"] == ["parameters"]
    assert [c["metadata"]["zeb_quillo"]["component_id"] for c in cells[1:]] == [
        "load", "features", "train"]


# ---- failures ----------------------------------------------------------------------------------

@pytest.mark.parametrize("extra", [{}, {"import_type": "csv"}, {"import_type": 5}])
async def test_missing_text_key(jp_fetch, endpoint, extra):
    route, key, _ = endpoint
    other = "kfp_yaml" if key == "pipeline" else "pipeline"
    response = await send(jp_fetch, route, {other: "x", **extra})
    assert response.code == 400
    assert reply_of(response) == {
        "message": f"{key} is required in the body of the request.", "result": None}


async def test_unsupported_import_type(jp_fetch, endpoint):
    route, key, write = endpoint
    good = write(ZEBQuilloPipelineModel(**RICH))
    response = await send(jp_fetch, route, {key: good, "import_type": "svg"})
    assert response.code == 500
    assert reply_of(response) == {"message": "import_type must be 'dag' or 'ipynb'.",
                                  "result": None}
    # A text that does not convert: the conversion's error comes first.
    response = await send(jp_fetch, route, {key: "[1, 2]", "import_type": "svg"})
    assert response.code == 500
    assert reply_of(response)["message"] != "import_type must be 'dag' or 'ipynb'."


@pytest.mark.parametrize(
    "route, body, message",
    [
        (QUILLO, {"pipeline": None},
         "the JSON object must be str, bytes or bytearray, not NoneType"),
        (QUILLO, {"pipeline": "{broken"},
         "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
        (QUILLO, {"pipeline": "[]"}, "the pipeline must be dict, not list"),
        (QUILLO, {"pipeline": "{}"}, "the pipeline has no 'components'"),
        (QUILLO, {"pipeline": json.dumps({"components": [{"component_id": "a"}]})},
         "component 1 has no 'component_name'"),
        (QUILLO, {"pipeline": json.dumps({"components": [
            {"component_id": "a", "component_name": "A", "cell_code": "",
             "parents": [{"id": "b", "name": "B"}]}]}), "import_type": "ipynb"},
         "component 'a' names parent 'b', which is not in the pipeline"),
        (KFP, {"kfp_yaml": None}, "yaml_str must be str, not NoneType"),
        (KFP, {"kfp_yaml": "spec: {}"}, "the Kubeflow Pipelines document has no 'spec.templates'"),
        (KFP, {"kfp_yaml": "a: [1"}, None),
    ],
    ids=["null", "not JSON", "array", "no components", "no name", "unknown parent",
         "null YAML", "no templates", "not YAML"],
)
async def test_conversion_failures(jp_fetch, route, body, message):
    response = await send(jp_fetch, route, body)
    assert response.code == 500
    reply = reply_of(response)
    assert reply["result"] is None
    if message is None:
        assert reply["message"].startswith("while parsing a flow sequence")
    else:
        assert reply["message"] == message


@pytest.mark.parametrize(
    "body",
    ["[]", "null", '"text"', {"TEXT": {"components": []}}, {"TEXT": 5}, {"TEXT": ["a"]},
     {"TEXT": "{}", "import_type": None}, {"TEXT": "{}", "import_type": ["dag"]}],
    ids=["array", "null", "text", "object", "number", "list", "null import type",
         "list import type"],
)
async def test_unusable_bodies_end_in_the_hosts_500(jp_fetch, endpoint, body):
    route, key, _ = endpoint
    if isinstance(body, dict):
        body = {key if k == "TEXT" else k: v for k, v in body.items()}
    response = await send(jp_fetch, route, body)
    assert response.code == 500
    assert "result" not in json.loads(response.body)  # the host's own error reply


async def test_body_that_is_not_json_is_refused_by_the_host(jp_fetch, endpoint):
    route, _, _ = endpoint
    response = await send(jp_fetch, route, "{not json")
    assert response.code == 400


async def test_python_tagged_yaml_is_refused_without_running_it(jp_fetch, tmp_path):
    target = tmp_path / "made-by-the-document"
    document = f"spec:\n  templates: !!python/object/apply:os.mkdir [{str(target)!r}]\n"
    response = await send(jp_fetch, KFP, {"kfp_yaml": document})
    assert response.code == 500
    message = reply_of(response)["message"]
    assert "could not determine a constructor for the tag" in message
    assert not target.exists()


def alias_bomb(levels):
    lines = ["a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]"]
    for n in range(1, levels + 1):
        lines.append(f"a{n}: &a{n} [" + ", ".join([f"*a{n - 1}"] * 10) + "]")
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("document, message", [
    (alias_bomb(9), "the YAML document is too large: more than 1000000 nodes once its aliases "
                    "are expanded"),
    ("spec: &s {templates: [*s]}\n", "the YAML document contains itself through an alias"),
], ids=["alias bomb", "recursive"])
async def test_alias_expansion_is_bounded(jp_fetch, document, message):
    response = await send(jp_fetch, KFP, {"kfp_yaml": document})
    assert response.code == 500
    assert reply_of(response) == {"message": message, "result": None}


# ---- round trips -------------------------------------------------------------------------------

async def post_pipeline(jp_fetch, kernel, pipeline):
    event = {"procedure": "pipeline:updated", "status": "successful", "msg": "",
             "successful": pipeline}
    response = await jp_fetch("zeb-quillo", "kernels", kernel, method="POST",
                              body=json.dumps(event))
    assert response.code == 200


async def test_posted_pipeline_comes_back_through_the_yaml_export(jp_fetch, running):
    running.add("K")
    await post_pipeline(jp_fetch, "K", RICH)
    response = await jp_fetch("zeb-quillo", "tarmo", "pipeline", "export",
                              params={"kernel_id": "K", "ipynb_name": "work/churn.ipynb"})
    assert response.code == 200
    exported = response.body.decode("utf-8")

    reply = reply_of(await send(jp_fetch, KFP, {"kfp_yaml": exported}))
    assert reply == {"message": "Success.", "result": expected_entries(RICH)}

    # The whole pipeline survives, and the platform's package list is read back.
    back = ZEBQuilloPipelineModel.from_kfp_yaml(yaml_str=exported)
    assert back.to_zebquillo_dict() == dag_cabinet["K"].to_zebquillo_dict()
    assert back.python_requirements == RICH["python_requirements"]

    notebook = reply_of(await send(jp_fetch, KFP, {"kfp_yaml": exported,
                                                   "import_type": "ipynb"}))["result"]
    assert json.loads(notebook) == dag_cabinet["K"].to_ipynb()


async def test_posted_pipeline_comes_back_through_the_product_json(jp_fetch, running):
    running.add("K")
    await post_pipeline(jp_fetch, "K", RICH)
    text = json.dumps(dag_cabinet["K"].to_zebquillo_dict())
    reply = reply_of(await send(jp_fetch, QUILLO, {"pipeline": text}))
    assert reply == {"message": "Success.", "result": expected_entries(RICH)}
    back = ZEBQuilloPipelineModel.from_zebquillo_dict(json.loads(text))
    assert back.to_zebquillo_dict() == json.loads(text)
