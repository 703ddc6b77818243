"""Pipeline and component models of the core library (stand-in).

A pipeline is built from the pipeline map that a producer sends in a "pipeline:updated" event,
one keyword argument per key (see the README for the format). Records turn into JSON-ready maps
with `dict()`, fields in declaration order. A pipeline converts to and from its file formats
(product JSON, Kubeflow Pipelines YAML, a Python script, a notebook) through `pipeline_formats`.
"""

from typing import Any, Dict, List, Optional

from pydantic import BaseModel, ConfigDict, Field

from zeb_quillo_core.misc import ZEBQuilloComponentStatus, ZEBQuilloDiskcacheStatus
from zeb_quillo_core.misc import pipeline_formats


class _Record(BaseModel):
    # Status fields hold the plain texts, not the enum members.
    model_config = ConfigDict(extra="forbid", validate_assignment=True, use_enum_values=True)

    def dict(self, **kwargs) -> Dict[str, Any]:  # the map form used throughout the product
        return self.model_dump(mode="json", **kwargs)


class ZEBQuilloComponentMetadataModel(_Record):
    """What the front end shows about a component beside its code."""

    description: str = ""
    tags: List[str] = Field(default_factory=list)
    cell_index: Optional[int] = None


class ZEBQuilloComponentOutputsSummaryModel(_Record):
    """The names and types of the values a component's run produced."""

    outputs: Dict[str, str] = Field(default_factory=dict)
    elapsed_seconds: Optional[float] = None


class ZEBQuilloCapturedModel(_Record):
    """One output captured from a component's run."""

    name: str
    type: str = ""
    value: Optional[str] = None


class ZEBQuilloComponentModel(_Record):
    """One notebook cell of a pipeline."""

    identifier: str
    name: str
    code: str = ""
    metadata: ZEBQuilloComponentMetadataModel = Field(default_factory=ZEBQuilloComponentMetadataModel)
    parents: List[Dict[str, Any]] = Field(default_factory=list)
    execution_status: ZEBQuilloComponentStatus = ZEBQuilloComponentStatus.INVALID
    diskcache_status: ZEBQuilloDiskcacheStatus = ZEBQuilloDiskcacheStatus.UNCACHED
    diskcache_dir: Optional[str] = None
    summary: ZEBQuilloComponentOutputsSummaryModel = Field(
        default_factory=ZEBQuilloComponentOutputsSummaryModel
    )
    captured: List[ZEBQuilloCapturedModel] = Field(default_factory=list)
    # How the front end draws the component: its kind and the colour of its header (null: the
    # front end's own).
    component_type: str = pipeline_formats.COMPONENT_TYPE
    headercolor: Optional[str] = None


class ZEBQuilloGraphModel(_Record):
    """The components of a pipeline, in the notebook's order."""

    components: List[ZEBQuilloComponentModel] = Field(default_factory=list)


class ZEBQuilloPipelineModel(_Record):
    """A kernel's pipeline: a DAG of components."""

    identifier: str
    name: str = ""
    graph: ZEBQuilloGraphModel = Field(default_factory=ZEBQuilloGraphModel)
    diskcache_dir: Optional[str] = None
    python_requirements: List[str] = Field(default_factory=list)
    # The code of the pipeline's parameters cell. Whether the pipeline has one is told by the
    # presence of the field, not by its value: a null parameters cell is still a parameters cell.
    parameters: Optional[str] = None

    @property
    def has_parameters(self) -> bool:
        return "parameters" in self.model_fields_set

    def to_zebquillo_dict(self) -> Dict[str, Any]:
        """The pipeline in the product JSON format."""
        return pipeline_formats.to_zebquillo_dict(self)

    @classmethod
    def from_zebquillo_dict(cls, data: Dict[str, Any]) -> "ZEBQuilloPipelineModel":
        """A pipeline read from a map in the product JSON format."""
        return pipeline_formats.from_zebquillo_dict(cls, data)

    def to_kfp_yaml(self, docker_image: str) -> str:
        """The pipeline as Kubeflow Pipelines (Argo Workflow) YAML, each step in `docker_image`."""
        return pipeline_formats.to_kfp_yaml(self, docker_image)

    @classmethod
    def from_kfp_yaml(cls, yaml_str: str) -> "ZEBQuilloPipelineModel":
        """A pipeline read from Kubeflow Pipelines YAML (safe loading, bounded aliases)."""
        return pipeline_formats.from_kfp_yaml(cls, yaml_str)

    def to_python_code(self) -> str:
        """The components' code as one script, parents first."""
        return pipeline_formats.to_python_code(self)

    def to_ipynb(self) -> Dict[str, Any]:
        """The pipeline as a JSON-ready nbformat 4 notebook."""
        return pipeline_formats.to_ipynb(self)

    @classmethod
    def from_ipynb(cls, notebook: Dict[str, Any]) -> "ZEBQuilloPipelineModel":
        """A pipeline read from an nbformat 4 notebook (a map, as `json.load` gives it)."""
        return pipeline_formats.from_ipynb(cls, notebook)
