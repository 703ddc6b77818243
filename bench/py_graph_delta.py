"""A plain-Python rendition of the pipeline diff and its update records (pydantic models), used
only as the yardstick of the relay benchmark."""

from typing import Dict, List, Optional

from pydantic import BaseModel, Field

from zeb_quillo_core.misc import ZEBQuilloComponentStatus, ZEBQuilloDiskcacheStatus
from zeb_quillo_core.misc.models import (
    ZEBQuilloCapturedModel,
    ZEBQuilloComponentMetadataModel,
    ZEBQuilloComponentOutputsSummaryModel,
)


class PyDagUpdateComponentModel(BaseModel):
    identifier: str
    name: str
    metadata: ZEBQuilloComponentMetadataModel = Field(
        default_factory=ZEBQuilloComponentMetadataModel)
    execution_status: str = ZEBQuilloComponentStatus.INVALID
    diskcache_status: str = ZEBQuilloDiskcacheStatus.UNCACHED
    diskcache_dir: Optional[str] = None
    summary: ZEBQuilloComponentOutputsSummaryModel = Field(
        default_factory=ZEBQuilloComponentOutputsSummaryModel)
    captured: List[ZEBQuilloCapturedModel] = Field(default_factory=list)
    parent_ids: List[str] = Field(default_factory=list)


class PyComponentUpdateModel(BaseModel):
    added: Dict[str, PyDagUpdateComponentModel] = Field(default_factory=dict)
    revised: Dict[str, PyDagUpdateComponentModel] = Field(default_factory=dict)
    deleted: List[str] = Field(default_factory=list)


class PyDagUpdateModel(BaseModel):
    identifier: str
    updated_components: PyComponentUpdateModel = Field(default_factory=PyComponentUpdateModel)


def _records(pipeline):
    records = {}
    for c in pipeline.graph.components:
        records[c.identifier] = PyDagUpdateComponentModel(
            identifier=c.identifier, name=c.name, metadata=c.metadata,
            execution_status=c.execution_status, diskcache_status=c.diskcache_status,
            diskcache_dir=c.diskcache_dir, summary=c.summary, captured=c.captured,
            parent_ids=[p["id"] for p in c.parents])
    return records


def py_get_graph_delta_info(prev_dag_info, curr_dag_info):
    previous, current = _records(prev_dag_info), _records(curr_dag_info)
    # Added and revised in the current pipeline's order, deleted in the previous one's, as the
    # compiled diff gives them, so the two relays can be compared byte for byte.
    added = {i: r for i, r in current.items() if i not in previous}
    deleted = [i for i in previous if i not in current]
    revised = {i: r for i, r in current.items()
               if i in previous and previous[i].model_dump() != r.model_dump()}
    return PyDagUpdateModel(
        identifier=curr_dag_info.identifier,
        updated_components=PyComponentUpdateModel(added=added, revised=revised, deleted=deleted))
