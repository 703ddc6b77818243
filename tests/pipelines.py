"""Pipeline maps and stored pipelines shared by the pipeline exchange tests."""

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
