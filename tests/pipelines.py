"""Pipeline maps and stored pipelines shared by the pipeline exchange tests."""

import ast
import subprocess
import sys
from typing import Any, List

from pydantic import Field

from zeb_quillo_core.misc.models import ZEBQuilloPipelineModel


def component(identifier, parents=(), **values):
    return {"identifier": identifier, "name": values.pop("name", identifier.upper()),
            "code": values.pop("code", f"{identifier} = 1\n"),
            "parents": [{"id": p} for p in parents], **values}


def pipeline_map(*components, **values):
    return {"identifier": "from-the-producer", "name": "churn.ipynb",
            "graph": {"components": list(components)}, **values}


# A pipeline with what the formats must carry: an order that is not parents-first, a component
# with two parents, non-ASCII text, code with tabs, quotes, CRLF and YAML-looking lines, a header
# colour, a component type and requirements.
RICH = pipeline_map(
    component("train", ["features", "load"], name="Train the modèle",
              code="model = fit(X, y)\nif True:\n\tprint('done: \"ok\"')\n"),
    component("load", name="Load data", code="df = read_csv('data.csv')\r\nkey: int = 1\n",
              headercolor="#ff8800", component_type="DataComponent"),
    component("features", ["load"], name="Features ✓",
              code="- 1\n# comment\nX, y = split(df)  \n"),
    python_requirements=["pandas==2.2.2", "scikit-learn>=1.4"],
    parameters="alpha = 0.5\n",
)


# A component name that, were the script read as UTF-7, would end its comment line and run a
# print of its own.
UTF7_PAYLOAD = "Load +AAo-print(+ACI-INJECTED+ACI-)+AAo-#"
# Cells whose statements and output show any change in how a script was read.
SCRIPT_CELLS = ["print('load', 'é')\n", "print('ü', len('ß'))\n"]
SCRIPT_OUTPUT = "load é\nü 1\n"
# ASCII cells: a script read as UTF-7 still compiles, and runs what a name smuggled in.
ASCII_CELLS, ASCII_OUTPUT = ["print('load')\n", "print(len('ab'))\n"], "load\n2\n"


def assert_script_is_its_cells(data: bytes, tmp_path, cells=SCRIPT_CELLS, output=SCRIPT_OUTPUT):
    """The script's bytes, read as Python reads a file (a coding declaration honoured), hold
    exactly the statements of `cells`, and running them prints `output` alone."""
    expected = [statement for code in cells for statement in ast.parse(code).body]
    assert ast.dump(ast.Module(ast.parse(data).body, [])) == ast.dump(ast.Module(expected, []))
    script = tmp_path / "pipeline.py"
    script.write_bytes(data)
    run = subprocess.run([sys.executable, "-I", "-S", "-X", "utf8", str(script)],
                         capture_output=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.decode("utf-8") == output


class ScriptedPipeline(ZEBQuilloPipelineModel):
    """A stored pipeline whose converters answer what a test sets, to steer the exporters."""

    kfp_yaml: Any = None
    python_code: Any = None
    images: List[str] = Field(default_factory=list)

    def to_kfp_yaml(self, docker_image):
        self.images.append(docker_image)
        return self.kfp_yaml

    def to_python_code(self):
        return self.python_code


def scripted(**values):
    """A stored pipeline with one component and scripted converter results; values are taken
    as they are, unchecked (`python_requirements` may be any JSON value)."""
    stored = ScriptedPipeline(identifier="K", graph={"components": [component("a")]})
    for key, value in values.items():
        object.__setattr__(stored, key, value)
    return stored
