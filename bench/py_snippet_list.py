"""A plain-Python rendition of the snippet listing handler, registered by the snippet listing
benchmark as a Jupyter Server extension of its own at /bench/snippets-py. It reads the same
settings and builds the same pydantic models as the compiled handler; only the walk, the stats,
the sort and the reads are Python's (pathlib and open)."""

import json
from pathlib import Path

from jupyter_server.base.handlers import APIHandler
from jupyter_server.utils import url_path_join
from tornado import web

from zeb_quillo.server.misc.models.recipe_schema import (
    SnippetCategoryModel,
    SnippetDefinitionModel,
    SnippetListResponseModel,
    SnippetModel,
)
from zeb_quillo.server.misc.settings import get_settings


class PySnippetListHandler(APIHandler):
    @web.authenticated
    def get(self):
        status = 200
        try:
            snippets_dir = Path(get_settings().snippets_dir)
            categories = self._load_categories(snippets_dir) if snippets_dir.exists() else []
            result = SnippetListResponseModel(categories=categories).model_dump()
        except Exception:
            status = 500
            result = {"message": "Failed to load snippet list."}
        self.set_header("Content-Type", "application/json")
        self.set_status(status)
        self.finish(json.dumps(result))

    def _load_categories(self, snippets_dir):
        categories = []
        for category_dir in sorted(snippets_dir.iterdir()):
            if not category_dir.is_dir():
                continue
            snippets = self._load_snippets(category_dir, category_dir.name)
            if snippets:
                categories.append(SnippetCategoryModel(name=category_dir.name, snippets=snippets))
        return categories

    @staticmethod
    def _load_snippets(category_dir, category_name):
        snippets = []
        for snippet_dir in sorted(category_dir.iterdir()):
            if not snippet_dir.is_dir():
                continue
            json_file = snippet_dir / "snippet.json"
            if not json_file.exists():
                continue
            try:
                with open(json_file, encoding="utf-8") as f:
                    data = json.load(f)
                definition = SnippetDefinitionModel(**data)
                snippets.append(SnippetModel(
                    category=category_name, snippet_id=snippet_dir.name,
                    display_name=definition.display_name, description=definition.description,
                    parameters=definition.parameters))
            except ValueError:
                continue
        return snippets


def _jupyter_server_extension_points():
    return [{"module": "py_snippet_list"}]


def _load_jupyter_server_extension(serverapp):
    base_url = serverapp.web_app.settings["base_url"]
    serverapp.web_app.add_handlers(
        ".*$", [(url_path_join(base_url, "/bench/snippets-py"), PySnippetListHandler)])
