"""Conversions of a pipeline to and from its file formats (core library stand-in).

- the product JSON format (`to_zebquillo_dict`, `from_zebquillo_dict`);
- Kubeflow Pipelines YAML, an Argo Workflow with one container template per component and a DAG
  template that orders them (`to_kfp_yaml`, `from_kfp_yaml`);
- a Python script (`to_python_code`) and a notebook (`to_ipynb`, `from_ipynb`).

The README describes each format. Every converter checks the graph first: component ids are
unique, every parent is a component of the pipeline, and the parents form no cycle; bad input
raises ValueError or TypeError with a text that says what is wrong.
"""

import ast
import heapq
import json
import re
import uuid
from typing import Any, Dict, List, Optional

import yaml

try:
    _SafeLoader = yaml.CSafeLoader
except AttributeError:  # PyYAML built without libyaml
    _SafeLoader = yaml.SafeLoader
try:
    _SafeDumper = yaml.CSafeDumper
except AttributeError:
    _SafeDumper = yaml.SafeDumper

COMPONENT_TYPE = "PipelineComponent"

# A YAML document read from outside may name one node many times through aliases ("&a" ... "*a");
# loading keeps them shared, but everything that walks the result walks each copy. A document of
# a few hundred bytes can stand for millions of nodes, so a document that would expand beyond this
# many nodes is refused before anything is built from it. A real pipeline of 1,000 components
# has about 40,000.
MAX_YAML_NODES = 1_000_000

# Annotations of the Kubeflow Pipelines document that carry what Argo has no place for.
_PREFIX = "zeb-quillo.io/"
PIPELINE_ID = _PREFIX + "pipeline-id"
PIPELINE_NAME = _PREFIX + "pipeline-name"
PYTHON_REQUIREMENTS = _PREFIX + "python-requirements"
PARAMETERS = _PREFIX + "parameters"
COMPONENT_ID = _PREFIX + "component-id"
COMPONENT_NAME = _PREFIX + "component-name"
COMPONENT_TYPE_KEY = _PREFIX + "component-type"
HEADERCOLOR = _PREFIX + "headercolor"
# The package list that the Tarmo platform installs (a JSON text), written by the platform export.
PLATFORM_PACKAGES = "python_packages"

_PYTHON_COMMAND = ["python3", "-u", "-c"]


def _type_name(value: Any) -> str:
    return type(value).__name__


def _require(value: Any, kind: type, what: str) -> Any:
    if not isinstance(value, kind):
        raise TypeError(f"{what} must be {kind.__name__}, not {_type_name(value)}")
    return value


def _optional_text(value: Any, what: str) -> Optional[str]:
    if value is not None and not isinstance(value, str):
        raise TypeError(f"{what} must be str or null, not {_type_name(value)}")
    return value


def _text_list(value: Any, what: str) -> List[str]:
    _require(value, list, what)
    for item in value:
        _require(item, str, f"each item of {what}")
    return value


# What no source file may hold: a NUL (Python refuses the file) and a lone surrogate (it has no
# UTF-8 form, so the script could not be written).
_NOT_IN_SOURCE = re.compile("[\x00\ud800-\udfff]")


def _one_line(text: str) -> str:
    """A text fit for a one-line comment: every line break becomes a blank, and a character that
    no source file may hold is written as its escape (\\x00, \\ud800)."""
    if not text:
        return text
    text = " ".join(text.splitlines())
    return _NOT_IN_SOURCE.sub(lambda found: found.group().encode("unicode_escape").decode("ascii"),
                              text)


def _unique(name: str, taken: set, stem: Optional[str] = None) -> str:
    """`name`, or where `taken` holds it the first of "<stem>-2", "<stem>-3", ... that it does not
    (`stem` is `name` unless given); the result is added to `taken`."""
    base = name if stem is None else stem
    candidate, n = name, 1
    while candidate in taken:
        n += 1
        candidate = f"{base}-{n}"
    taken.add(candidate)
    return candidate


# ---- the graph ---------------------------------------------------------------------------------


def parent_ids(component) -> List[str]:
    """The parents' ids of a component, checked to be texts."""
    ids = []
    for parent in component.parents:
        if not isinstance(parent, dict) or "id" not in parent:
            raise ValueError(
                f"component {component.identifier!r}: each parent must be a map with an 'id'")
        ids.append(_require(parent["id"], str, f"component {component.identifier!r}: a parent id"))
    return ids


def parents_first(pipeline) -> list:
    """The components in an order where each comes after its parents; among those ready at the
    same time, notebook order decides. Refuses duplicate ids, unknown parents and cycles."""
    components = list(pipeline.graph.components)
    index: Dict[str, int] = {}
    for i, component in enumerate(components):
        if component.identifier in index:
            raise ValueError(f"component id {component.identifier!r} appears more than once")
        index[component.identifier] = i
    waiting = [0] * len(components)
    children: List[List[int]] = [[] for _ in components]
    for i, component in enumerate(components):
        ids = set()
        for pid in parent_ids(component):
            if pid not in index:
                raise ValueError(
                    f"component {component.identifier!r} names parent {pid!r}, "
                    "which is not in the pipeline")
            if pid not in ids:  # a parent named twice is still one parent
                ids.add(pid)
                children[index[pid]].append(i)
        waiting[i] = len(ids)
    ready = [i for i, n in enumerate(waiting) if n == 0]
    heapq.heapify(ready)
    order = []
    while ready:
        i = heapq.heappop(ready)
        order.append(components[i])
        for child in children[i]:
            waiting[child] -= 1
            if waiting[child] == 0:
                heapq.heappush(ready, child)
    if len(order) != len(components):
        stuck = [c.identifier for c, n in zip(components, waiting) if n]
        raise ValueError("the parents of these components form a cycle: " + ", ".join(
            repr(s) for s in stuck))
    return order


# ---- product JSON ------------------------------------------------------------------------------


def to_zebquillo_dict(pipeline) -> Dict[str, Any]:
    parents_first(pipeline)  # checks the graph
    names = {c.identifier: c.name for c in pipeline.graph.components}
    result: Dict[str, Any] = {
        "identifier": pipeline.identifier,
        "name": pipeline.name,
        "python_requirements": list(pipeline.python_requirements),
    }
    if pipeline.has_parameters:
        result["parameters"] = pipeline.parameters
    result["components"] = [
        {
            "component_id": c.identifier,
            "component_name": c.name,
            "component_type": c.component_type,
            "cell_code": c.code,
            "headercolor": c.headercolor,
            "parents": [{"id": pid, "name": names[pid]} for pid in parent_ids(c)],
        }
        for c in pipeline.graph.components
    ]
    return result


def from_zebquillo_dict(cls, data: Any):
    _require(data, dict, "the pipeline")
    if "components" not in data:
        raise ValueError("the pipeline has no 'components'")
    entries = _require(data["components"], list, "'components'")
    components = []
    for n, entry in enumerate(entries):
        where = f"component {n + 1}"
        _require(entry, dict, where)
        for key in ("component_id", "component_name", "cell_code"):
            if key not in entry:
                raise ValueError(f"{where} has no {key!r}")
            _require(entry[key], str, f"{where}: {key!r}")
        where = f"component {entry['component_id']!r}"
        parents = []
        for parent in _require(entry.get("parents", []), list, f"{where}: 'parents'"):
            _require(parent, dict, f"{where}: each parent")
            if "id" not in parent:
                raise ValueError(f"{where}: a parent has no 'id'")
            parents.append({"id": _require(parent["id"], str, f"{where}: a parent id")})
        components.append({
            "identifier": entry["component_id"],
            "name": entry["component_name"],
            "code": entry["cell_code"],
            "component_type": _require(entry.get("component_type", COMPONENT_TYPE), str,
                                       f"{where}: 'component_type'"),
            "headercolor": _optional_text(entry.get("headercolor"), f"{where}: 'headercolor'"),
            "parents": parents,
        })
    fields: Dict[str, Any] = {
        "identifier": _require(data.get("identifier", uuid.uuid4().hex), str, "'identifier'"),
        "name": _require(data.get("name", ""), str, "'name'"),
        "python_requirements": _text_list(data.get("python_requirements", []),
                                          "'python_requirements'"),
        "graph": {"components": components},
    }
    if "parameters" in data:
        fields["parameters"] = _optional_text(data["parameters"], "'parameters'")
    pipeline = cls(**fields)
    parents_first(pipeline)
    return pipeline


# ---- Python script -----------------------------------------------------------------------------


# A line as Python's tokenizer counts them: only "\r\n", "\r" and "\n" end one.
_LINE = re.compile(r"[^\r\n]*(?:\r\n|\r|\n)|[^\r\n]+\Z")


def replace_nodes(code: str, replacements: Dict[ast.AST, str]) -> str:
    """`code` with the source of each node (of the tree `ast.parse(code)` gave) replaced by its
    text, everything around them kept as it is."""
    lines = _LINE.findall(code)
    # From the end, so earlier positions stay valid; ast gives columns in UTF-8 bytes.
    for node, text in sorted(replacements.items(), key=lambda item: (
            item[0].lineno, item[0].col_offset), reverse=True):
        first, last = node.lineno - 1, node.end_lineno - 1
        head = lines[first].encode("utf-8")[:node.col_offset].decode("utf-8")
        tail = lines[last].encode("utf-8")[node.end_col_offset:].decode("utf-8")
        lines[first:last + 1] = [head + text + tail]
    return "".join(lines)


def _hoist_future_imports(code: str, hoisted: List[str]) -> str:
    """A `from __future__ import` must open a file, so one at the top of a cell would stop the
    script from compiling: each moves to the top of the script and leaves a `pass` in its place."""
    if "__future__" not in code:
        return code
    try:
        tree = ast.parse(code)
    except SyntaxError:
        return code  # the cell does not compile on its own either
    body = tree.body
    if body and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant) \
            and isinstance(body[0].value.value, str):
        body = body[1:]  # a docstring may precede them
    futures = []
    for node in body:
        if not (isinstance(node, ast.ImportFrom) and node.module == "__future__"):
            break
        futures.append(node)
    if not futures:
        return code
    for node in reversed(futures):
        for alias in node.names:
            line = f"from __future__ import {alias.name}"
            if line not in hoisted:
                hoisted.append(line)
    return replace_nodes(code, {node: "pass" for node in futures})


_SCRIPT_HEAD = "# -*- coding: utf-8 -*-\n# A Quillo pipeline, exported as a Python script.\n"


def to_python_code(pipeline) -> str:
    ordered = parents_first(pipeline)
    hoisted: List[str] = []
    sections = []
    if pipeline.has_parameters:
        sections.append("# Parameters\n" + _hoist_future_imports(pipeline.parameters or "",
                                                                 hoisted))
    for c in ordered:
        comment = f"# Component: {_one_line(c.name)} (id: {_one_line(c.identifier)})"
        sections.append(comment + "\n" + _hoist_future_imports(c.code, hoisted))
    # Python reads a coding declaration on the first two lines, so both are fixed text and the
    # pipeline's name comes third: no name can change how the script is decoded.
    title = f"# Pipeline: {_one_line(pipeline.name or pipeline.identifier)}"
    head = _SCRIPT_HEAD + title + "\n" + "".join(line + "\n" for line in hoisted)
    return "\n\n".join([head] + [s.rstrip("\n") + "\n" for s in sections])


# ---- notebook ----------------------------------------------------------------------------------

_CELL_ID = re.compile(r"^[a-zA-Z0-9-_]{1,64}$")


def to_ipynb(pipeline) -> Dict[str, Any]:
    ordered = parents_first(pipeline)
    cells = []
    used = set()

    def cell_id(wanted: str) -> str:
        candidate = wanted if _CELL_ID.match(wanted) else f"cell-{len(cells) + 1}"
        # A numbered id keeps at most 56 characters of the wanted one, so it stays within 64.
        return _unique(candidate, used, stem=candidate[:56])

    def code_cell(source: str, wanted_id: str, metadata: Dict[str, Any]) -> Dict[str, Any]:
        return {"cell_type": "code", "execution_count": None, "id": cell_id(wanted_id),
                "metadata": metadata, "outputs": [], "source": source}

    if pipeline.has_parameters:
        cells.append(code_cell(pipeline.parameters or "", "parameters",
                               {"tags": ["parameters"]}))
    for c in ordered:
        metadata: Dict[str, Any] = {}
        if c.metadata.tags:
            metadata["tags"] = list(c.metadata.tags)
        metadata["zeb_quillo"] = {
            "component_id": c.identifier,
            "component_name": c.name,
            "component_type": c.component_type,
            "headercolor": c.headercolor,
            "parents": parent_ids(c),
        }
        cells.append(code_cell(c.code, c.identifier, metadata))
    return {
        "cells": cells,
        "metadata": {
            "kernelspec": {"display_name": "Python 3 (ipykernel)", "language": "python",
                           "name": "python3"},
            "language_info": {"name": "python"},
            "zeb_quillo": {"pipeline_id": pipeline.identifier, "pipeline_name": pipeline.name,
                           "python_requirements": list(pipeline.python_requirements)},
        },
        "nbformat": 4,
        "nbformat_minor": 5,
    }


def _cell_source(cell: Dict[str, Any], where: str) -> str:
    """A cell's source: nbformat allows one text or a list of lines."""
    source = cell.get("source", "")
    if isinstance(source, list):
        return "".join(_text_list(source, f"{where}: 'source'"))
    return _require(source, str, f"{where}: 'source'")


def from_ipynb(cls, notebook: Any):
    """The inverse of `to_ipynb`. The code cell tagged "parameters" that is not a component is
    the parameters cell; every other code cell is a component, described by its `zeb_quillo`
    metadata where it has some. A code cell without it (a notebook not written by this library)
    becomes a component named after its cell whose parent is the code cell before it, so that
    the notebook's order is kept. Markdown and raw cells are skipped."""
    _require(notebook, dict, "the notebook")
    if notebook.get("nbformat", 4) != 4:
        raise ValueError(f"the notebook is in nbformat {notebook.get('nbformat')!r}; "
                         "only nbformat 4 is read")
    if "cells" not in notebook:
        raise ValueError("the notebook has no 'cells'")
    cells = _require(notebook["cells"], list, "'cells'")
    metadata = _require(notebook.get("metadata") or {}, dict, "the notebook's 'metadata'")
    about = _require(metadata.get("zeb_quillo") or {}, dict, "the notebook's 'zeb_quillo' metadata")

    parameters = None
    has_parameters = False
    components = []
    previous = None
    for n, cell in enumerate(cells):
        where = f"cell {n + 1}"
        _require(cell, dict, where)
        if cell.get("cell_type") != "code":
            continue
        source = _cell_source(cell, where)
        cell_metadata = _require(cell.get("metadata") or {}, dict, f"{where}: 'metadata'")
        tags = _text_list(cell_metadata.get("tags", []), f"{where}: 'tags'")
        own = cell_metadata.get("zeb_quillo")
        if own is None and "parameters" in tags:
            if has_parameters:
                raise ValueError(f"{where} is a second cell tagged 'parameters'")
            has_parameters, parameters = True, source
            continue
        cell_id = cell.get("id")
        fallback = cell_id if isinstance(cell_id, str) and cell_id else f"cell-{n + 1}"
        if own is None:
            identifier, name = fallback, fallback
            component_type, headercolor = COMPONENT_TYPE, None
            parents = [previous] if previous is not None else []
        else:
            _require(own, dict, f"{where}: 'zeb_quillo' metadata")
            identifier = _require(own.get("component_id", fallback), str,
                                  f"{where}: 'component_id'")
            where = f"component {identifier!r}"
            name = _require(own.get("component_name", identifier), str,
                            f"{where}: 'component_name'")
            component_type = _require(own.get("component_type", COMPONENT_TYPE), str,
                                      f"{where}: 'component_type'")
            headercolor = _optional_text(own.get("headercolor"), f"{where}: 'headercolor'")
            parents = _text_list(own.get("parents", []), f"{where}: 'parents'")
        components.append({
            "identifier": identifier,
            "name": name,
            "code": source,
            "metadata": {"tags": tags} if tags else {},
            "component_type": component_type,
            "headercolor": headercolor,
            "parents": [{"id": pid} for pid in parents],
        })
        previous = identifier

    where = "the notebook's 'zeb_quillo' metadata"
    fields: Dict[str, Any] = {
        "identifier": _require(about.get("pipeline_id", uuid.uuid4().hex), str,
                               f"{where}: 'pipeline_id'"),
        "name": _require(about.get("pipeline_name", ""), str, f"{where}: 'pipeline_name'"),
        "python_requirements": _text_list(about.get("python_requirements", []),
                                          f"{where}: 'python_requirements'"),
        "graph": {"components": components},
    }
    if has_parameters:
        fields["parameters"] = parameters
    pipeline = cls(**fields)
    parents_first(pipeline)
    return pipeline


# ---- Kubeflow Pipelines YAML -------------------------------------------------------------------


def _slug(text: str, fallback: str) -> str:
    """A name that Argo accepts for a template or task: lower-case letters, digits and hyphens."""
    slug = re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-")[:48].strip("-")
    return slug or fallback


def to_kfp_yaml(pipeline, docker_image: str) -> str:
    _require(docker_image, str, "docker_image")
    parents_first(pipeline)  # checks the graph
    taken: set = set()
    stem = pipeline.name[:-len(".ipynb")] if pipeline.name.endswith(".ipynb") else pipeline.name
    entry = _unique(_slug(stem, "pipeline"), taken)
    template_of = {c.identifier: _unique(_slug(c.name, "component"), taken)
                   for c in pipeline.graph.components}

    annotations = {
        "pipelines.kubeflow.org/pipeline_spec": json.dumps({"name": pipeline.name or entry}),
        PIPELINE_ID: pipeline.identifier,
        PIPELINE_NAME: pipeline.name,
        PYTHON_REQUIREMENTS: json.dumps(list(pipeline.python_requirements)),
    }
    if pipeline.has_parameters:
        annotations[PARAMETERS] = json.dumps(pipeline.parameters)

    templates = []
    tasks = []
    for c in pipeline.graph.components:
        name = template_of[c.identifier]
        component_annotations = {COMPONENT_ID: c.identifier, COMPONENT_NAME: c.name,
                                 COMPONENT_TYPE_KEY: c.component_type}
        if c.headercolor is not None:
            component_annotations[HEADERCOLOR] = c.headercolor
        templates.append({
            "name": name,
            "metadata": {"annotations": component_annotations},
            "container": {"image": docker_image, "command": list(_PYTHON_COMMAND),
                          "args": [c.code]},
        })
        task = {"name": name, "template": name}
        dependencies = [template_of[pid] for pid in parent_ids(c)]
        if dependencies:
            task["dependencies"] = dependencies
        tasks.append(task)
    templates.append({"name": entry, "dag": {"tasks": tasks}})

    document = {
        "apiVersion": "argoproj.io/v1alpha1",
        "kind": "Workflow",
        "metadata": {"generateName": entry + "-", "annotations": annotations},
        "spec": {"entrypoint": entry, "serviceAccountName": "pipeline-runner",
                 "templates": templates},
    }
    return yaml.dump(document, Dumper=_SafeDumper, sort_keys=False, allow_unicode=True,
                     default_flow_style=False)


def _expanded_size(root: yaml.Node, budget: int) -> int:
    """The number of nodes of a composed document with every alias expanded, counted without
    expanding anything (each distinct node is visited once). Refuses a document beyond `budget`
    and one that contains itself."""
    scalar, mapping = yaml.ScalarNode, yaml.MappingNode
    if type(root) is scalar:
        return 1

    def children(node):
        if type(node) is mapping:
            return [n for pair in node.value for n in pair]
        return node.value

    # A collection is busy from its first visit until its size is known: meeting a busy one
    # again below itself means the document contains itself. Scalars count one and are not
    # visited.
    busy = -1
    sizes: Dict[int, int] = {}
    stack = [root]
    while stack:
        node = stack[-1]
        state = sizes.get(id(node))
        if state is None:
            sizes[id(node)] = busy
            for child in children(node):
                if type(child) is not scalar:
                    seen = sizes.get(id(child))
                    if seen is None:
                        stack.append(child)
                    elif seen == busy:
                        raise ValueError("the YAML document contains itself through an alias")
            continue
        stack.pop()
        if state != busy:
            continue  # a second path to a node already counted
        total = 1
        for child in children(node):
            total += 1 if type(child) is scalar else sizes[id(child)]
        if total > budget:
            raise ValueError(
                f"the YAML document is too large: more than {budget} nodes once its aliases "
                "are expanded")
        sizes[id(node)] = total
    return sizes[id(root)]


def safe_load_yaml(text: str, max_nodes: int = MAX_YAML_NODES) -> Any:
    """Loads one YAML document with PyYAML's safe loader (the C one where present): plain maps,
    lists and scalars only, never Python objects named by tags; refuses a document whose aliases
    expand beyond `max_nodes` nodes."""
    _require(text, str, "yaml_str")
    loader = _SafeLoader(text)
    try:
        node = loader.get_single_node()
        if node is None:
            return None
        _expanded_size(node, max_nodes)
        return loader.construct_document(node)
    finally:
        loader.dispose()


def _annotations(owner: Any, where: str) -> Dict[str, Any]:
    metadata = owner.get("metadata") or {}
    _require(metadata, dict, f"{where}: 'metadata'")
    annotations = metadata.get("annotations") or {}
    return _require(annotations, dict, f"{where}: 'annotations'")


def _json_annotation(annotations: Dict[str, Any], key: str, where: str) -> Any:
    text = _require(annotations[key], str, f"{where}: annotation {key!r}")
    try:
        return json.loads(text)
    except ValueError as error:
        raise ValueError(f"{where}: annotation {key!r} is not JSON text: {error}") from None


def from_kfp_yaml(cls, yaml_str: str):
    document = safe_load_yaml(yaml_str)
    _require(document, dict, "the Kubeflow Pipelines document")
    if "spec" not in document:
        raise ValueError("the Kubeflow Pipelines document has no 'spec'")
    spec = _require(document["spec"], dict, "'spec'")
    if "templates" not in spec:
        raise ValueError("the Kubeflow Pipelines document has no 'spec.templates'")
    templates = _require(spec["templates"], list, "'spec.templates'")
    by_name: Dict[str, Dict[str, Any]] = {}
    for template in templates:
        _require(template, dict, "each template")
        if "name" not in template:
            raise ValueError("a template has no 'name'")
        name = _require(template["name"], str, "a template's 'name'")
        if name in by_name:
            raise ValueError(f"template {name!r} appears more than once")
        by_name[name] = template

    # The parents of each component come from the DAG that the entry point runs: a task's
    # dependencies name the tasks whose templates are the parents.
    parents_of: Dict[str, List[str]] = {}
    entry = spec.get("entrypoint")
    dag = by_name.get(entry, {}).get("dag") if isinstance(entry, str) else None
    if dag is not None:
        tasks = _require(_require(dag, dict, "the entry point's 'dag'").get("tasks", []), list,
                         "the entry point's 'dag.tasks'")
        template_of_task: Dict[str, str] = {}
        for task in tasks:
            _require(task, dict, "each task")
            for key in ("name", "template"):
                if key not in task:
                    raise ValueError(f"a task has no {key!r}")
            task_name = _require(task["name"], str, "a task's 'name'")
            template = _require(task["template"], str, f"task {task_name!r}: 'template'")
            if template not in by_name or "container" not in by_name[template]:
                raise ValueError(
                    f"task {task_name!r} runs template {template!r}, which is not a container "
                    "template of the document")
            if template in template_of_task.values():
                raise ValueError(f"template {template!r} is run by more than one task")
            template_of_task[task_name] = template
        for task in tasks:
            dependencies = _text_list(task.get("dependencies", []),
                                      f"task {task['name']!r}: 'dependencies'")
            for dependency in dependencies:
                if dependency not in template_of_task:
                    raise ValueError(
                        f"task {task['name']!r} depends on {dependency!r}, which is not a task "
                        "of the pipeline")
            parents_of[task["template"]] = [template_of_task[d] for d in dependencies]

    components = []
    id_of: Dict[str, str] = {}
    for template in templates:
        if "container" not in template:
            continue
        name = template["name"]
        where = f"template {name!r}"
        container = _require(template["container"], dict, f"{where}: 'container'")
        command = container.get("command", [])
        args = container.get("args", [])
        if not (isinstance(command, list) and command[-1:] == ["-c"] and isinstance(args, list)
                and len(args) == 1 and isinstance(args[0], str)):
            raise ValueError(f"{where}: the container does not run Python code given with -c")
        annotations = _annotations(template, where)
        identifier = _require(annotations.get(COMPONENT_ID, name), str,
                              f"{where}: annotation {COMPONENT_ID!r}")
        id_of[name] = identifier
        components.append({
            "identifier": identifier,
            "name": _require(annotations.get(COMPONENT_NAME, name), str,
                             f"{where}: annotation {COMPONENT_NAME!r}"),
            "component_type": _require(annotations.get(COMPONENT_TYPE_KEY, COMPONENT_TYPE), str,
                                       f"{where}: annotation {COMPONENT_TYPE_KEY!r}"),
            "headercolor": _optional_text(annotations.get(HEADERCOLOR),
                                          f"{where}: annotation {HEADERCOLOR!r}"),
            "code": args[0],
            "_template": name,
        })
    for component in components:
        template = component.pop("_template")
        component["parents"] = [{"id": id_of[t]} for t in parents_of.get(template, [])]

    where = "the Kubeflow Pipelines document"
    annotations = _annotations(document, where)
    metadata = document.get("metadata")
    generated = metadata.get("generateName") if isinstance(metadata, dict) else None
    if not isinstance(generated, str):
        generated = ""
    fields: Dict[str, Any] = {
        "identifier": _require(annotations.get(PIPELINE_ID, uuid.uuid4().hex), str,
                               f"{where}: annotation {PIPELINE_ID!r}"),
        "name": _require(annotations.get(PIPELINE_NAME, generated.rstrip("-")), str,
                         f"{where}: annotation {PIPELINE_NAME!r}"),
        "graph": {"components": components},
    }
    # The platform's package list wins over the library's own record: it is what runs.
    for key in (PLATFORM_PACKAGES, PYTHON_REQUIREMENTS):
        if key in annotations:
            fields["python_requirements"] = _text_list(
                _json_annotation(annotations, key, where), f"{where}: annotation {key!r}")
            break
    if PARAMETERS in annotations:
        fields["parameters"] = _optional_text(_json_annotation(annotations, PARAMETERS, where),
                                              f"{where}: annotation {PARAMETERS!r}")
    pipeline = cls(**fields)
    parents_first(pipeline)
    return pipeline
