"""Pipeline and component models of the core library (stand-in).

A pipeline is built from the pipeline map that a producer sends in a "pipeline:updated" event,
one keyword argument per key (see the README for the format). Records turn into JSON-ready maps
with `dict()`, fields in declaration order.
"""

from typing import Any, Dict, List, Optional

from pydantic import BaseModel, ConfigDict, Field

from zeb_quillo_core.misc import ZEBQuilloComponentStatus, ZEBQuilloDiskcacheStatus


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
