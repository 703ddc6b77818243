"""The snippet data models: real pydantic models with the documented fields, defaults and order."""

import pickle

import pytest
from pydantic import BaseModel, ValidationError

from zeb_quillo.server.misc.models import recipe_schema
from zeb_quillo.server.misc.models.recipe_schema import (
    SnippetCategoryModel,
    SnippetCodeRequestModel,
    SnippetCodeResponseModel,
    SnippetDefinitionModel,
    SnippetListResponseModel,
    SnippetModel,
    SnippetParameterModel,
)

REQUIRED = object()

MODELS = [
    (SnippetParameterModel, "Snippet parameter definition model.",
     [("label", REQUIRED), ("description", None), ("required", False)]),
    (SnippetDefinitionModel, "Snippet definition model (snippet.json).",
     [("display_name", REQUIRED), ("description", None), ("parameters", {})]),
    (SnippetModel, "Snippet information model.",
     [("category", REQUIRED), ("snippet_id", REQUIRED), ("display_name", REQUIRED),
      ("description", None), ("parameters", {})]),
    (SnippetCategoryModel, "Snippet category model with snippets list.",
     [("name", REQUIRED), ("snippets", [])]),
    (SnippetListResponseModel, "Snippet list API response model.", [("categories", [])]),
    (SnippetCodeRequestModel, "Snippet code generation request model.",
     [("category", REQUIRED), ("snippet_id", REQUIRED), ("parameters", {})]),
    (SnippetCodeResponseModel, "Snippet code generation response model.", [("code", REQUIRED)]),
]


def test_the_module_holds_the_seven_models_only():
    public = {name for name in vars(recipe_schema) if not name.startswith("_")}
    assert public == {model.__name__ for model, _, _ in MODELS}


@pytest.mark.parametrize("model, doc, fields", MODELS, ids=lambda v: getattr(v, "__name__", None))
def test_model_shape(model, doc, fields):
    assert model.__bases__ == (BaseModel,)
    assert model.__doc__ == doc
    assert model.__module__ == "zeb_quillo.server.misc.models.recipe_schema"
    assert model.model_config == {}
    assert list(model.model_fields) == [name for name, _ in fields]
    for name, default in fields:
        info = model.model_fields[name]
        assert info.is_required() == (default is REQUIRED), name
        if default is not REQUIRED:
            assert info.default == default and info.alias is None, name


def test_defaults_are_fresh_for_every_instance():
    first = SnippetDefinitionModel(display_name="a")
    first.parameters["p"] = SnippetParameterModel(label="P")
    category = SnippetCategoryModel(name="c")
    category.snippets.append(SnippetModel(category="c", snippet_id="s", display_name="S"))
    assert SnippetDefinitionModel(display_name="b").parameters == {}
    assert SnippetCategoryModel(name="d").snippets == []
    assert SnippetListResponseModel().categories == []
    assert SnippetCodeRequestModel(category="c", snippet_id="s").parameters == {}


def test_map_form_nests_in_declaration_and_input_order():
    definition = SnippetDefinitionModel(
        display_name="Read", ignored="x",
        parameters={"z": {"label": "Z", "required": True}, "a": {"label": "A"}})
    snippet = SnippetModel(category="c", snippet_id="s", display_name=definition.display_name,
                           description=definition.description, parameters=definition.parameters)
    reply = SnippetListResponseModel(
        categories=[SnippetCategoryModel(name="c", snippets=[snippet])]).model_dump()
    assert reply == {"categories": [{"name": "c", "snippets": [{
        "category": "c", "snippet_id": "s", "display_name": "Read", "description": None,
        "parameters": {"z": {"label": "Z", "description": None, "required": True},
                       "a": {"label": "A", "description": None, "required": False}}}]}]}
    assert list(reply["categories"][0]["snippets"][0]) == [
        "category", "snippet_id", "display_name", "description", "parameters"]
    assert list(reply["categories"][0]["snippets"][0]["parameters"]) == ["z", "a"]
    assert pickle.loads(pickle.dumps(snippet)) == snippet


@pytest.mark.parametrize("model, values, fields", [
    (SnippetDefinitionModel, {}, {"display_name"}),
    (SnippetDefinitionModel, {"display_name": None}, {"display_name"}),
    (SnippetDefinitionModel, {"display_name": "d", "parameters": []}, {"parameters"}),
    (SnippetDefinitionModel, {"display_name": "d", "parameters": {"p": {"required": True}}},
     {"parameters.p.label"}),
    (SnippetCodeRequestModel, {}, {"category", "snippet_id"}),
    (SnippetCodeRequestModel, {"category": "c", "snippet_id": "s", "parameters": {"p": None}},
     {"parameters.p"}),
])
def test_validation_failures_are_value_errors_naming_each_field(model, values, fields):
    with pytest.raises(ValueError) as failed:
        model(**values)
    assert isinstance(failed.value, ValidationError)
    assert {".".join(map(str, e["loc"])) for e in failed.value.errors()} == fields
