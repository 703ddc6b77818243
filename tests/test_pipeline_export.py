"""The pipeline export downloads through a real server: the download base (query, kernel check,
download name, headers, error replies), the Python script export and the Tarmo YAML export."""

import codecs
import io
import json
import os
import tokenize

import pytest
import yaml
from jupyter_server.utils import url_path_join

from pipelines import (ASCII_CELLS, ASCII_OUTPUT, RICH, SCRIPT_CELLS, SCRIPT_OUTPUT, UTF7_PAYLOAD,
                       assert_script_is_its_cells, component, pipeline_map, scripted)
from zeb_quillo.server.handlers.graph_sync_api import dag_cabinet
from zeb_quillo.server.handlers.pipeline_export.groundwork import BasePipelineExportHandler
from zeb_quillo.server.handlers.pipeline_export.script_export_api import PyPipelineExportHandler
from zeb_quillo.server.handlers.tarmo.tarmo_publish_api import ZEBTarmoPipelineExportHandler
from zeb_quillo_core.common.utils import get_python_version
from zeb_quillo_core.misc.models import ZEBQuilloGraphModel, ZEBQuilloPipelineModel

PYTHON = ("zeb-quillo", "pipeline", "export", "python")
TARMO = ("zeb-quillo", "tarmo", "pipeline", "export")
SCRIPTED = ("zeb-quillo", "test", "export")


class ScriptedExportHandler(BasePipelineExportHandler):
    """An exporter whose result a test sets; it records how it was called."""

    result = None
    calls = []

    def _get_pipeline(self, kernel_id, cell_ids, ipynb_name):
        type(self).calls.append({"kernel_id": kernel_id, "cell_ids": cell_ids,
                                 "ipynb_name": ipynb_name})
        return type(self).result


pytestmark = pytest.mark.usefixtures("empty_cabinet")


@pytest.fixture
def root_dir(jp_serverapp, jp_runtime_dir):
    """The server's root folder, as its runtime file gives it."""
    assert (jp_runtime_dir / f"jpserver-{os.getpid()}.json").is_file()
    return jp_serverapp.root_dir


@pytest.fixture
def exporter(jp_serverapp):
    """The scripted exporter, registered on the running server."""
    path = url_path_join(jp_serverapp.web_app.settings["base_url"], "/".join(SCRIPTED))
    jp_serverapp.web_app.add_handlers(".*$", [(path, ScriptedExportHandler)])
    ScriptedExportHandler.calls = []
    yield ScriptedExportHandler
    ScriptedExportHandler.result = None


async def export(jp_fetch, route, query=()):
    return await jp_fetch(*route, params=list(query), raise_error=False)


def json_reply(response):
    """The body of a JSON error reply, checked to be sent whole as the host writes a map."""
    assert response.headers["Content-Type"] == "application/json; charset=UTF-8"
    assert int(response.headers["Content-Length"]) == len(response.body)
    return json.loads(response.body)


def download(response):
    """(file name, text) of a download, its headers checked."""
    assert response.code == 200, response.body
    assert response.headers["Content-Type"] == "application/octet-stream"
    assert int(response.headers["Content-Length"]) == len(response.body)
    names = [name for name, _ in response.headers.get_all()]
    assert names.index("Content-Type") < names.index("Content-Disposition") < names.index(
        "Content-Length")
    disposition = response.headers["Content-Disposition"]
    assert disposition.startswith("attachment; filename=")
    return disposition[len("attachment; filename="):], response.body.decode("utf-8")


# ---- the download base -------------------------------------------------------------------------

def test_base_and_incomplete_subclasses_are_abstract():
    class Incomplete(BasePipelineExportHandler):
        pass

    for cls in (BasePipelineExportHandler, Incomplete):
        with pytest.raises(TypeError, match="abstract"):
            cls.__new__(cls)
    for cls in (PyPipelineExportHandler, ZEBTarmoPipelineExportHandler, ScriptedExportHandler):
        assert not cls.__abstractmethods__
        assert issubclass(cls, BasePipelineExportHandler)


@pytest.mark.parametrize(
    "query, missing",
    [
        ([], "kernel_id"),
        ([("ipynb_name", "a.ipynb"), ("cell_id", "c")], "kernel_id"),
        ([("kernel_id", "K")], "ipynb_name"),
        ([("kernel_id", "unknown"), ("cell_id", "c")], "ipynb_name"),
    ],
)
async def test_missing_query_arguments(jp_fetch, exporter, query, missing):
    dag_cabinet["K"] = ZEBQuilloPipelineModel(identifier="K")
    response = await export(jp_fetch, SCRIPTED, query)
    assert response.code == 400
    assert json_reply(response) == {
        "message": f"{missing} is required in the parameters of the query."}
    assert exporter.calls == []


@pytest.mark.parametrize("kernel", ["unknown", "", "k é"])
async def test_unknown_kernel_is_refused_before_the_server_facts_are_read(
        jp_fetch, exporter, root_dir, jp_runtime_dir, kernel):
    dag_cabinet["K"] = ZEBQuilloPipelineModel(identifier="K")
    (jp_runtime_dir / f"jpserver-{os.getpid()}.json").unlink()
    response = await export(jp_fetch, SCRIPTED, [("kernel_id", kernel), ("ipynb_name", "a.ipynb")])
    assert response.code == 400
    assert json_reply(response) == {"message": f"kernel_id {kernel} is not valid."}
    assert exporter.calls == []


async def test_exporter_gets_the_kernel_the_cells_and_the_notebook_on_the_server(
        jp_fetch, exporter, root_dir):
    dag_cabinet["K"] = ZEBQuilloPipelineModel(identifier="K")
    exporter.result = ("x = 1\n", "py")
    await export(jp_fetch, SCRIPTED, [("kernel_id", " K "), ("ipynb_name", "work/a.ipynb")])
    await export(jp_fetch, SCRIPTED, [("cell_id", "c2"), ("kernel_id", "K"), ("cell_id", "c1"),
                                      ("ipynb_name", "/elsewhere/b.ipynb"), ("cell_id", " c3")])
    await export(jp_fetch, SCRIPTED, [("kernel_id", "K"), ("ipynb_name", "")])
    assert exporter.calls == [
        {"kernel_id": "K", "cell_ids": [], "ipynb_name": os.path.join(root_dir, "work/a.ipynb")},
        {"kernel_id": "K", "cell_ids": ["c2", "c1", "c3"], "ipynb_name": "/elsewhere/b.ipynb"},
        {"kernel_id": "K", "cell_ids": [], "ipynb_name": os.path.join(root_dir, "")},
    ]


@pytest.mark.parametrize(
    "ipynb_name, file_type, file_name",
    [
        ("analysis.ipynb", "py", "analysis.py"),
        ("work/analysis.ipynb", "py", "analysis.py"),
        ("/elsewhere/analysis.ipynb", "yaml", "analysis.yaml"),
        ("my notebook.ipynb", "py", "my%20notebook.py"),
        ("a.b.ipynb", "py", "a.b.py"),
        (".ipynb", "py", ".ipynb.py"),
        ("", "py", ".py"),
        ("café 100%.ipynb", "py", "caf%C3%A9%20100%25.py"),
        ("analysis.ipynb", "Py", "analysis.Py"),
    ],
)
async def test_download_name(jp_fetch, exporter, root_dir, ipynb_name, file_type, file_name):
    dag_cabinet["K"] = ZEBQuilloPipelineModel(identifier="K")
    exporter.result = ("print('é')\n", file_type)
    response = await export(jp_fetch, SCRIPTED, [("kernel_id", "K"), ("ipynb_name", ipynb_name)])
    name, text = download(response)
    assert name == file_name
    assert text == "print('é')\n"
    assert response.headers["Content-Length"] == str(len("print('é')\n") + 1)


@pytest.mark.parametrize(
    "result, message",
    [
        (("It failed.", "error"), "It failed."),
        (("It failed.", "ERROR"), "It failed."),
        (("Bad </script> name", "Error"), "Bad </script> name"),
        (("", "eRRor"), ""),
    ],
)
async def test_error_result_is_a_500_reply(jp_fetch, exporter, root_dir, result, message):
    dag_cabinet["K"] = ZEBQuilloPipelineModel(identifier="K")
    exporter.result = result
    response = await export(jp_fetch, SCRIPTED, [("kernel_id", "K"), ("ipynb_name", "a.ipynb")])
    assert response.code == 500
    assert json_reply(response) == {"message": message}
    assert b"</" not in response.body


@pytest.mark.parametrize(
    "result",
    [("x",), ("x", "py", "more"), (b"x = 1", "py"), ("x", None), ("\ud800", "py")],
    ids=["one value", "three values", "bytes", "no type", "no UTF-8 form"],
)
async def test_unusable_result_ends_in_the_hosts_500(jp_fetch, exporter, root_dir, result):
    dag_cabinet["K"] = ZEBQuilloPipelineModel(identifier="K")
    exporter.result = result
    response = await export(jp_fetch, SCRIPTED, [("kernel_id", "K"), ("ipynb_name", "a.ipynb")])
    assert response.code == 500
    assert "Content-Disposition" not in response.headers


async def test_unreadable_server_facts_end_in_the_hosts_500(jp_fetch, exporter, jp_runtime_dir,
                                                           root_dir):
    dag_cabinet["K"] = ZEBQuilloPipelineModel(identifier="K")
    exporter.result = ("x", "py")
    (jp_runtime_dir / f"jpserver-{os.getpid()}.json").unlink()
    response = await export(jp_fetch, SCRIPTED, [("kernel_id", "K"), ("ipynb_name", "a.ipynb")])
    assert response.code == 500
    assert exporter.calls == []


# ---- the Python script export ------------------------------------------------------------------

async def test_script_download(jp_fetch, root_dir):
    dag_cabinet["K"] = ZEBQuilloPipelineModel(**RICH)
    bodies = set()
    for query in ([("kernel_id", "K"), ("ipynb_name", "churn.ipynb")],
                  [("kernel_id", "K"), ("cell_id", "load"), ("ipynb_name", "sub/churn.ipynb")]):
        name, text = download(await export(jp_fetch, PYTHON, query))
        assert name == "churn.py"
        bodies.add(text)
    assert bodies == {dag_cabinet["K"].to_python_code()}
    compile(bodies.pop(), "churn.py", "exec")


@pytest.mark.parametrize(
    "pipeline_name, second_name, cells, output",
    [("-*- coding: utf-7 -*-", "B", ASCII_CELLS, ASCII_OUTPUT),
     ("churn.ipynb", "nul\x00byte", SCRIPT_CELLS, SCRIPT_OUTPUT)],
    ids=["utf-7 declaration", "NUL"],
)
async def test_script_download_of_names_that_try_to_steer_python(
        jp_fetch, root_dir, tmp_path, pipeline_name, second_name, cells, output):
    # Read as UTF-7, the first component's name would run as code; a NUL in a name would make
    # the script uncompilable.
    dag_cabinet["K"] = ZEBQuilloPipelineModel(**pipeline_map(
        component("a", name=UTF7_PAYLOAD, code=cells[0]),
        component("b", ["a"], name=second_name, code=cells[1]), name=pipeline_name))
    response = await export(jp_fetch, PYTHON, [("kernel_id", "K"), ("ipynb_name", "a.ipynb")])
    download(response)
    assert_script_is_its_cells(response.body, tmp_path, cells, output)


UTF8_LINE = "# -*- coding: utf-8 -*-\n"
SHEBANG = "#!/usr/bin/env python3\n"


@pytest.mark.parametrize("script, expected", [
    ("# coding: latin-1\nx = '\u00e9'\n", UTF8_LINE + "# coding: latin-1\nx = '\u00e9'\n"),
    (SHEBANG + "# -*- coding: cp1252 -*-\nx = 1\n",
     SHEBANG + UTF8_LINE + "# -*- coding: cp1252 -*-\nx = 1\n"),
    ("#!/usr/bin/python3\r\n# coding: latin-1\r\n",
     "#!/usr/bin/python3\r\n" + UTF8_LINE + "# coding: latin-1\r\n"),
    ("# title\r# vim: set fileencoding=koi8_r :\rx = 1\r",
     "# title\r" + UTF8_LINE + "# vim: set fileencoding=koi8_r :\rx = 1\r"),
    ("# \u00e9t\u00e9\n# coding: latin-1\n",
     "# \u00e9t\u00e9\n" + UTF8_LINE + "# coding: latin-1\n"),
    ("\ufeff# coding: latin-1\n", "\ufeff" + UTF8_LINE + "# coding: latin-1\n"),
    # A shebang that declares the encoding itself cannot stay first.
    ("#!/usr/bin/python3 -*- coding: latin-1 -*-\n",
     UTF8_LINE + "#!/usr/bin/python3 -*- coding: latin-1 -*-\n"),
    ("# coding=no-such-codec\nx = 1\n", UTF8_LINE + "# coding=no-such-codec\nx = 1\n"),
    (UTF8_LINE + "x = 1\n", None),
    (SHEBANG + "x = '\u00e9'\n", None),
    ("# coding: UTF_8\n", None),
    ("# coding: utf8\n", None),
    ("x = 1\n# coding: latin-1\n", None),  # Python reads line 2 only after a comment
    ("\n\n# coding: latin-1\n", None),  # nor anything on line 3
], ids=["latin-1", "after a shebang", "after a shebang, CRLF", "carriage returns",
        "after a comment of non-ASCII text", "byte-order mark", "on the shebang line",
        "unknown codec", "the library's own", "shebang", "utf-8 spelt otherwise", "utf8",
        "after code", "line 3"])
async def test_script_download_is_the_converters_unless_it_declares_another_encoding(
        jp_fetch, root_dir, script, expected):
    # The download is UTF-8: a script that says otherwise on its first lines gets a UTF-8
    # declaration before the other one, and every other script is handed on as the converter
    # wrote it.
    dag_cabinet["K"] = scripted(python_code=script)
    query = [("kernel_id", "K"), ("ipynb_name", "a.ipynb")]
    response = await export(jp_fetch, PYTHON, query)
    _, text = download(response)
    assert text == (script if expected is None else expected)
    encoding, _ = tokenize.detect_encoding(io.BytesIO(response.body).readline)
    assert codecs.lookup(encoding).name in ("utf-8", "utf-8-sig")  # as Python will read it


@pytest.mark.parametrize(
    "stored, message",
    [
        (ZEBQuilloPipelineModel(identifier="K"), "There are no components in this pipeline."),
        (scripted(graph=ZEBQuilloGraphModel(), python_code="x = 1"),
         "There are no components in this pipeline."),
        (ZEBQuilloPipelineModel(**pipeline_map(component("a", ["</script>"]))),
         "component 'a' names parent '</script>', which is not in the pipeline"),
        (ZEBQuilloPipelineModel(**pipeline_map(component("a", ["b"]), component("b", ["a"]))),
         "the parents of these components form a cycle: 'a', 'b'"),
        (scripted(python_code=b"x = 1"), "the result of to_python_code must be str, not bytes"),
        (scripted(python_code=None), "the result of to_python_code must be str, not NoneType"),
    ],
    ids=["empty", "empty, converter not asked", "unknown parent", "cycle", "bytes", "none"],
)
async def test_script_export_failures(jp_fetch, root_dir, stored, message):
    dag_cabinet["K"] = stored
    response = await export(jp_fetch, PYTHON, [("kernel_id", "K"), ("ipynb_name", "a.ipynb")])
    assert response.code == 500
    assert json_reply(response) == {"message": message}


# ---- the Tarmo YAML export ---------------------------------------------------------------------

async def tarmo_export(jp_fetch, ipynb_name="work/churn.ipynb", *cell_ids):
    query = [("kernel_id", "K")] + [("cell_id", c) for c in cell_ids] + [
        ("ipynb_name", ipynb_name)]
    return await export(jp_fetch, TARMO, query)


async def test_yaml_download_of_a_real_pipeline(jp_fetch, root_dir):
    stored = ZEBQuilloPipelineModel(**RICH)
    dag_cabinet["K"] = stored
    name, text = download(await tarmo_export(jp_fetch))
    assert name == "churn.yaml"

    expected = yaml.safe_load(stored.to_kfp_yaml(docker_image=f"python:{get_python_version()}"))
    expected["metadata"]["annotations"]["python_packages"] = json.dumps(RICH["python_requirements"])
    for template in expected["spec"]["templates"]:
        if "container" in template:
            template["container"]["workingDir"] = os.path.join(root_dir, "work")
    # PyYAML's defaults: keys sorted, block style, non-ASCII escaped.
    assert text == yaml.dump(expected)
    assert text.isascii() and "\\xE8" in text
    assert yaml.safe_load(text) == expected

    for cells in (["load"], ["load", "train"]):
        assert download(await tarmo_export(jp_fetch, "work/churn.ipynb", *cells))[1] == text


@pytest.mark.parametrize("ipynb_name, folder", [("churn.ipynb", ""), ("a/b/churn.ipynb", "a/b")])
async def test_working_folder_is_the_notebooks_folder(jp_fetch, root_dir, ipynb_name, folder):
    dag_cabinet["K"] = ZEBQuilloPipelineModel(**RICH)
    document = yaml.safe_load(download(await tarmo_export(jp_fetch, ipynb_name))[1])
    workdir = os.path.join(root_dir, folder) if folder else root_dir.rstrip("/") or "/"
    containers = [t["container"] for t in document["spec"]["templates"] if "container" in t]
    assert len(containers) == 3
    assert {c["workingDir"] for c in containers} == {workdir}


async def test_image_is_named_after_the_python_version(jp_fetch, root_dir):
    stored = scripted(kfp_yaml="spec: {templates: []}")
    dag_cabinet["K"] = stored
    download(await tarmo_export(jp_fetch))
    assert stored.images == [f"python:{get_python_version()}"]


@pytest.mark.parametrize(
    "kfp_yaml, expected",
    [
        ("spec:\n  templates:\n  - name: a\n    container: {image: i}\n",
         {"metadata": {"annotations": {"python_packages": "[\"x==1\"]"}},
          "spec": {"templates": [{"name": "a", "container": {"image": "i", "workingDir": "W"}}]}}),
        ("metadata:\n  name: p\n  annotations: {keep: 'yes', python_packages: old}\n"
         "spec:\n  templates:\n  - {name: dag, dag: {tasks: []}}\n"
         "  - {name: a, container: {image: i, workingDir: /old}}\n",
         {"metadata": {"name": "p",
                       "annotations": {"keep": "yes", "python_packages": "[\"x==1\"]"}},
          "spec": {"templates": [{"name": "dag", "dag": {"tasks": []}},
                                 {"name": "a", "container": {"image": "i", "workingDir": "W"}}]}}),
        ("zeta: 1\nalpha: {b: 2, a: 1}\nmetadata: {}\nspec: {templates: []}\n",
         {"alpha": {"a": 1, "b": 2}, "metadata": {"annotations": {"python_packages": "[\"x==1\"]"}},
          "spec": {"templates": []}, "zeta": 1}),
    ],
    ids=["no metadata", "annotations kept, values replaced", "keys sorted"],
)
async def test_document_edits(jp_fetch, root_dir, kfp_yaml, expected):
    dag_cabinet["K"] = scripted(kfp_yaml=kfp_yaml, python_requirements=["x==1"])
    text = download(await tarmo_export(jp_fetch, "churn.ipynb"))[1]
    for template in expected["spec"]["templates"]:
        if "container" in template:
            template["container"]["workingDir"] = root_dir
    assert text == yaml.dump(expected)
    assert list(yaml.safe_load(text)) == sorted(expected)


@pytest.mark.parametrize("requirements", [[], ["numpy>=1.26", "tqdm"], ["café==1.0"],
                                          {"pip": ["a", 1], "extra": None}, "a\nb: c", None])
async def test_python_packages_is_always_json_text(jp_fetch, root_dir, requirements):
    dag_cabinet["K"] = scripted(kfp_yaml="spec: {templates: []}", python_requirements=requirements)
    document = yaml.safe_load(download(await tarmo_export(jp_fetch))[1])
    packages = document["metadata"]["annotations"]["python_packages"]
    assert packages == json.dumps(requirements)
    assert json.loads(packages) == requirements


@pytest.mark.parametrize(
    "kfp_yaml, message",
    [
        ("metadata: {}\n", "'spec'"),
        ("spec: {entrypoint: x}\n", "'templates'"),
        ("- a\n- b\n", "the Kubeflow Pipelines document must be dict, not list"),
        ("", "the Kubeflow Pipelines document must be dict, not NoneType"),
        ("metadata: [a]\nspec: {templates: []}\n",
         "list indices must be integers or slices, not str"),
        ("spec: {templates: [{container: text}]}\n",
         "'str' object does not support item assignment"),
        ("spec: [unclosed\n", None),
        (b"spec: {templates: []}", "the result of to_kfp_yaml must be str, not bytes"),
    ],
    ids=["no spec", "no templates", "list", "empty", "metadata list", "container text",
         "not YAML", "bytes"],
)
async def test_yaml_export_failures(jp_fetch, root_dir, kfp_yaml, message):
    dag_cabinet["K"] = scripted(kfp_yaml=kfp_yaml)
    response = await tarmo_export(jp_fetch)
    assert response.code == 500
    reply = json_reply(response)
    if message is None:
        assert reply["message"].startswith("while parsing a flow sequence")
    else:
        assert reply == {"message": message}


async def test_python_tagged_yaml_is_refused_without_running_it(jp_fetch, root_dir, tmp_path):
    target = tmp_path / "made-by-the-document"
    dag_cabinet["K"] = scripted(
        kfp_yaml=f"spec:\n  templates: !!python/object/apply:os.mkdir [{str(target)!r}]\n")
    response = await tarmo_export(jp_fetch)
    assert response.code == 500
    message = json_reply(response)["message"]
    assert "could not determine a constructor for the tag" in message
    assert "python/object/apply:os.mkdir" in message
    assert not target.exists()


async def test_no_components_and_converter_failure(jp_fetch, root_dir):
    dag_cabinet["K"] = ZEBQuilloPipelineModel(identifier="K", name="x.ipynb")
    response = await tarmo_export(jp_fetch)
    assert (response.code, json_reply(response)) == (
        500, {"message": "There are no components in this pipeline."})

    dag_cabinet["K"] = ZEBQuilloPipelineModel(**pipeline_map(component("a"), component("a")))
    response = await tarmo_export(jp_fetch)
    assert (response.code, json_reply(response)) == (
        500, {"message": "component id 'a' appears more than once"})
