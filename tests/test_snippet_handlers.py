"""The code-snippet library through a real server: the listing and the rendering."""

import gc
import json
import os

import pytest
from jupyter_server.base.handlers import APIHandler

from zeb_quillo.server.handlers.snippet import recipe_index_api, recipe_render_api
from zeb_quillo.server.misc.settings import DEFAULT_SNIPPETS_DIR

LIST_FAILED = b'{"message": "Failed to load snippet list."}'
RENDER_FAILED = "Failed to generate snippet code."
NOT_FOUND = "Snippet template not found."
BAD_JSON = "Invalid JSON request body."

VALID = {"display_name": "Valid"}


@pytest.fixture
def library(tmp_path, monkeypatch):
    """The library root the settings name (not made yet: tests make what they need)."""
    root = tmp_path / "library"
    monkeypatch.setenv("ZEB_QUILLO_SNIPPETS_DIR", str(root))
    return root


def add_snippet(root, category, snippet_id, definition=VALID, template=None):
    """A snippet folder; a definition or template given as bytes is written as it is."""
    folder = root / category / snippet_id
    folder.mkdir(parents=True, exist_ok=True)
    for name, content in (("snippet.json", definition), ("snippet.jinja", template)):
        if content is None:
            continue
        if isinstance(content, str):
            content = content.encode()
        elif not isinstance(content, bytes):
            content = json.dumps(content).encode()
        (folder / name).write_bytes(content)
    return folder


async def listing(jp_fetch):
    response = await jp_fetch("zeb-quillo", "snippets", raise_error=False)
    return response.code, response.body


def names(body):
    return [(c["name"], [s["snippet_id"] for s in c["snippets"]])
            for c in json.loads(body)["categories"]]


class FailingSettings:
    @property
    def snippets_dir(self):
        raise RuntimeError("settings store unavailable")


@pytest.mark.parametrize("handler, doc, methods, static", [
    (recipe_index_api.SnippetListHandler, "Handler for listing snippets by category.",
     {"get": "Get snippet list grouped by category.",
      "_load_categories": "Load all categories and their snippets from the snippets directory.",
      "_load_snippets": "Load all snippets from a category directory."}, {"_load_snippets"}),
    (recipe_render_api.SnippetGenerateHandler, "Handler for generating snippet code.",
     {"post": "Generate snippet code from template with parameters.",
      "_render_template": "Render Jinja2 template with parameters."}, {"_render_template"}),
], ids=["list", "generate"])
def test_handler_classes(handler, doc, methods, static):
    assert handler.__bases__ == (APIHandler,)
    assert handler.__doc__ == doc
    assert handler.__module__ in (recipe_index_api.__name__, recipe_render_api.__name__)
    assert getattr(__import__(handler.__module__, fromlist=["_"]), handler.__name__) is handler
    for name, method_doc in methods.items():
        assert getattr(handler, name).__doc__ == method_doc, name
        assert isinstance(vars(handler)[name], staticmethod) == (name in static), name


# --- listing ------------------------------------------------------------------------------------


async def test_listing_order_is_code_point_order_of_names(jp_fetch, library):
    for category in ("b", "a", "C", ".hidden", "é", "z"):
        for snippet_id in ("y", "X", ".x", "ü"):
            add_snippet(library, category, snippet_id)
    # A name that is not UTF-8 sorts by its escaped form, U+DCFF, before U+E000.
    for raw in (b"\xff", "\ue000".encode()):
        add_snippet(library, os.fsdecode(raw), "s")
    status, body = await listing(jp_fetch)
    assert status == 200
    every = [".x", "X", "y", "ü"]
    assert names(body) == [(".hidden", every), ("C", every), ("a", every), ("b", every),
                           ("z", every), ("é", every), ("\udcff", ["s"]), ("\ue000", ["s"])]
    for category in json.loads(body)["categories"]:
        assert {s["category"] for s in category["snippets"]} == {category["name"]}


@pytest.mark.parametrize("definition, listed", [
    ({"display_name": "Only"}, {"display_name": "Only", "description": None, "parameters": {}}),
    ({"display_name": "D", "description": "what", "extra": 1,
      "parameters": {"z": {"label": "Z", "required": True, "x": 0}, "a": {"label": "A"}}},
     {"display_name": "D", "description": "what",
      "parameters": {"z": {"label": "Z", "description": None, "required": True},
                     "a": {"label": "A", "description": None, "required": False}}}),
    ({"description": "no name"}, None),
    ({"display_name": None}, None),
    ({"display_name": "D", "parameters": []}, None),
    ({"display_name": "D", "parameters": {"p": {"required": True}}}, None),
    ({"display_name": "D", "description": 3}, None),
    (b'{"display_name": "D"', None),
    (b"", None),
    (b'\xef\xbb\xbf{"display_name": "D"}', None),
    (b'{"display_name": "\xff"}', None),
], ids=["minimal", "full", "no-name", "null-name", "array-parameters", "parameter-without-label",
        "number-description", "not-json", "empty", "bom", "not-utf8"])
async def test_listing_skips_exactly_the_invalid_definitions(jp_fetch, library, definition, listed):
    add_snippet(library, "mixed", "a-before")
    add_snippet(library, "mixed", "b-tested", definition)
    add_snippet(library, "mixed", "c-after")
    add_snippet(library, "alone", "tested", definition)
    status, body = await listing(jp_fetch)
    assert status == 200
    categories = {c["name"]: c["snippets"] for c in json.loads(body)["categories"]}
    if listed is None:
        assert "alone" not in categories
        assert [s["snippet_id"] for s in categories["mixed"]] == ["a-before", "c-after"]
    else:
        [snippet] = categories["alone"]
        assert snippet == {"category": "alone", "snippet_id": "tested", **listed}
        assert list(snippet) == ["category", "snippet_id", "display_name", "description",
                                 "parameters"]
        assert list(snippet["parameters"]) == list(listed["parameters"])
        assert [s["snippet_id"] for s in categories["mixed"]] == ["a-before", "b-tested",
                                                                  "c-after"]


def root_is_a_file(root, monkeypatch):
    root.write_text("{}")


def definition_is_a_folder(root, monkeypatch):
    add_snippet(root, "a", "fine")
    (add_snippet(root, "b", "broken", definition=None) / "snippet.json").mkdir()


def definition_is(value):
    def make(root, monkeypatch):
        add_snippet(root, "a", "fine")
        add_snippet(root, "b", "odd", value)
    return make


def settings_fail(root, monkeypatch):
    monkeypatch.setattr(recipe_index_api, "get_settings", FailingSettings)


def settings_name_nothing_usable(root, monkeypatch):
    add_snippet(root, "a", "fine")
    monkeypatch.setattr(recipe_index_api, "get_settings",
                        lambda: type("S", (), {"snippets_dir": None})())


@pytest.mark.parametrize("make", [
    root_is_a_file, definition_is_a_folder, definition_is(b"null"), definition_is(b"12"),
    definition_is(b"true"), definition_is(b'"text"'), definition_is(b"[]"), settings_fail,
    settings_name_nothing_usable,
], ids=["root-file", "definition-folder", "null", "number", "boolean", "string", "array",
        "settings-fail", "settings-none"])
async def test_listing_failures_end_in_one_fixed_500(jp_fetch, library, monkeypatch, make):
    make(library, monkeypatch)
    response = await jp_fetch("zeb-quillo", "snippets", raise_error=False)
    assert (response.code, response.body) == (500, LIST_FAILED)
    assert response.headers["Content-Type"] == "application/json"


@pytest.mark.parametrize("make", [
    lambda root: None,
    lambda root: root.symlink_to(root.parent / "gone"),
    lambda root: root.mkdir(),
    lambda root: (add_snippet(root, "c", "s", {"nothing": 1}), (root / "file").write_text("x"),
                  (root / "empty-category").mkdir(), add_snippet(root, "d", "no-definition", None)),
], ids=["missing", "dangling-link", "empty", "nothing-usable"])
async def test_listing_of_a_library_with_nothing_to_list(jp_fetch, library, make):
    library.parent.mkdir(exist_ok=True)
    make(library)
    response = await jp_fetch("zeb-quillo", "snippets")
    assert (response.code, response.body) == (200, b'{"categories": []}')


async def test_listing_follows_links_ignores_files_and_needs_no_template(jp_fetch, library,
                                                                        tmp_path):
    elsewhere = tmp_path / "elsewhere"
    add_snippet(elsewhere, "shared", "linked-snippet", {"display_name": "Linked"})
    add_snippet(library, "real", "plain", template=None)
    library.joinpath("linked-category").symlink_to(elsewhere / "shared")
    library.joinpath("real", "via-link").symlink_to(elsewhere / "shared" / "linked-snippet")
    (library / "stray.json").write_text(json.dumps(VALID))
    (library / "real" / "stray.json").write_text(json.dumps(VALID))
    library.joinpath("file-link").symlink_to(library / "stray.json")
    add_snippet(library / "real" / "plain", "deeper", "ignored")  # below a snippet: never read
    status, body = await listing(jp_fetch)
    assert status == 200
    assert names(body) == [("linked-category", ["linked-snippet"]),
                           ("real", ["plain", "via-link"])]


async def test_listing_reply_bytes_and_headers(jp_fetch, library):
    add_snippet(library, "café", "s", {"display_name": "Tea ☕ </script>",
                                      "parameters": {"p": {"label": "L"}}})
    response = await jp_fetch("zeb-quillo", "snippets")
    expected = {"categories": [{"name": "café", "snippets": [{
        "category": "café", "snippet_id": "s", "display_name": "Tea ☕ </script>",
        "description": None,
        "parameters": {"p": {"label": "L", "description": None, "required": False}}}]}]}
    assert response.code == 200
    assert response.body == json.dumps(expected).encode()
    assert response.headers["Content-Type"] == "application/json"
    assert response.headers["Content-Length"] == str(len(response.body))


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("root_is_file, status", [(False, 200), (True, 500)])
async def test_listing_leaves_the_garbage_collector_as_it_was(jp_fetch, library, enabled,
                                                              root_is_file, status):
    """The listing pauses the collector while it builds its models, and must hand it back."""
    if root_is_file:
        library.write_text("x")
    else:
        add_snippet(library, "c", "s")
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        assert (await listing(jp_fetch))[0] == status
        assert gc.isenabled() == enabled
    finally:
        (gc.enable if was else gc.disable)()


async def test_settings_are_read_anew_at_every_request(jp_fetch, library, tmp_path, monkeypatch):
    add_snippet(library, "first", "s")
    add_snippet(tmp_path / "other", "second", "s")
    assert names((await listing(jp_fetch))[1]) == [("first", ["s"])]
    monkeypatch.setenv("ZEB_QUILLO_SNIPPETS_DIR", str(tmp_path / "other"))
    assert names((await listing(jp_fetch))[1]) == [("second", ["s"])]


async def test_the_shipped_library_is_the_default(jp_fetch, monkeypatch):
    monkeypatch.delenv("ZEB_QUILLO_SNIPPETS_DIR", raising=False)
    status, body = await listing(jp_fetch)
    assert status == 200
    assert names(body) == [("data-loading", ["read-csv", "read-parquet"]),
                           ("visualization", ["histogram", "scatter-plot"])]
    code = await render(jp_fetch, {"category": "data-loading", "snippet_id": "read-csv",
                                   "parameters": {"path": "data/it's.csv"}})
    assert code == (200, {"code": 'import pandas as pd\n\ndf = pd.read_csv("data/it\\u0027s.csv", '
                                  'sep=",")\ndf.head()'})
    assert DEFAULT_SNIPPETS_DIR.is_dir()


# --- rendering ----------------------------------------------------------------------------------


async def render(jp_fetch, body):
    if not isinstance(body, bytes):
        body = json.dumps(body).encode()
    response = await jp_fetch("zeb-quillo", "snippets", "generate", method="POST", body=body,
                              raise_error=False)
    return response.code, json.loads(response.body)


@pytest.mark.parametrize("template, parameters, code", [
    ("Hello {{ name }}!\n", {"name": "<b> & 'x'"}, "Hello <b> & 'x'!"),
    ("a\n\n", {}, "a\n"),
    ("x={{ missing }};{% if missing %}t{% endif %}{% for i in missing %}i{% endfor %}", {}, "x=;"),
    (b"l1\r\nl2\rl3\r\n", {}, "l1\nl2\nl3"),
    ("\ufeffx", {}, "\ufeffx"),
    ("{{ other }}", {"self": "me", "other": "o"}, "o"),
    ("{{ a }}", {"a": "A", "unused": "u"}, "A"),
    ("{# note #}{{ a|upper }}  {% if a %}\n  y{% endif %}", {"a": "é☕"}, "É☕  \n  y"),
], ids=["no-autoescape", "one-final-newline-dropped", "undefined-is-empty", "line-ends",
        "bom-kept", "parameter-named-self", "unused-ignored", "no-trimming"])
async def test_render(jp_fetch, library, template, parameters, code):
    add_snippet(library, "c", "s", definition=None, template=template)
    assert await render(jp_fetch, {"category": "c", "snippet_id": "s",
                                   "parameters": parameters}) == (200, {"code": code})


@pytest.mark.parametrize("encoding", ["utf-8", "utf-8-sig", "utf-16", "utf-16-le", "utf-16-be",
                                      "utf-32", "utf-32-le", "utf-32-be"])
async def test_request_body_encodings(jp_fetch, library, encoding):
    add_snippet(library, "c", "s", template="{{ v }}")
    text = json.dumps({"category": "c", "snippet_id": "s", "parameters": {"v": "é☕"}},
                      ensure_ascii=False)
    response = await jp_fetch("zeb-quillo", "snippets", "generate", method="POST",
                              body=text.encode(encoding))
    assert response.body == b'{"code": "\\u00e9\\u2615"}'
    assert response.headers["Content-Type"] == "application/json"
    assert response.headers["Content-Length"] == str(len(response.body))


async def test_request_body_extra_keys_and_missing_parameters(jp_fetch, library):
    add_snippet(library, "c", "s", template="[{{ v }}]")
    assert await render(jp_fetch, {"category": "c", "snippet_id": "s", "extra": {"v": "x"}}) == (
        200, {"code": "[]"})


def settings_fail_on_render(monkeypatch):
    monkeypatch.setattr(recipe_render_api, "get_settings", FailingSettings)


REQUEST = {"category": "c", "snippet_id": "s"}


@pytest.mark.parametrize("body, template, setup, status, message", [
    (b"", "x", None, 400, BAD_JSON),
    (b"{not json", "x", None, 400, BAD_JSON),
    (b'{"category": "c", "snippet_id": "s",}', "x", None, 400, BAD_JSON),
    ({}, "x", None, 400, ["validation errors", "category", "snippet_id"]),
    ({}, "x", settings_fail_on_render, 400, ["validation errors"]),
    ({**REQUEST, "parameters": {"n": 1}}, "x", None, 400, ["parameters.n", "string"]),
    ({**REQUEST, "category": None}, "x", None, 400, ["category"]),
    (b'{"category": "\xff"}', "x", None, 400, ["'utf-8' codec can't decode byte 0xff"]),
    (b"null", "x", None, 500, RENDER_FAILED),
    (b"7", "x", None, 500, RENDER_FAILED),
    (b"true", "x", None, 500, RENDER_FAILED),
    (b'"c"', "x", None, 500, RENDER_FAILED),
    (b'["c", "s"]', "x", None, 500, RENDER_FAILED),
    (REQUEST, "x", settings_fail_on_render, 500, RENDER_FAILED),
    (REQUEST, b"ok\n\xff", None, 400,
     "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte"),
    (REQUEST, "{% if %}", None, 500, RENDER_FAILED),
    (REQUEST, "{{ missing.attr }}", None, 500, RENDER_FAILED),
    (REQUEST, "{{ missing + 1 }}", None, 500, RENDER_FAILED),
    (REQUEST, '{% include "other.jinja" %}', None, 500, RENDER_FAILED),
    (REQUEST, '{{ "abc".index("z") }}', None, 400, "substring not found"),
    (REQUEST, None, None, 404, NOT_FOUND),
    ({"category": "c", "snippet_id": "missing"}, "x", None, 404, NOT_FOUND),
    ({"category": "missing", "snippet_id": "s"}, "x", None, 404, NOT_FOUND),
], ids=["empty", "not-json", "trailing-comma", "empty-object", "validated-before-settings",
        "number-parameter", "null-category", "undecodable-body", "null", "number", "boolean",
        "string", "array", "settings-fail", "template-not-utf8", "syntax-error",
        "undefined-attribute", "undefined-arithmetic", "include", "value-error-in-template",
        "no-template", "no-snippet", "no-category"])
async def test_render_error_ladder(jp_fetch, library, monkeypatch, body, template, setup, status,
                                   message):
    add_snippet(library, "c", "s", definition=None, template=template)
    if setup:
        setup(monkeypatch)
    got_status, reply = await render(jp_fetch, body)
    assert got_status == status
    assert list(reply) == ["message"]
    if isinstance(message, list):
        assert all(part in reply["message"] for part in message), reply["message"]
    else:
        assert reply["message"] == message


async def test_a_template_that_is_a_folder_is_a_500(jp_fetch, library):
    (add_snippet(library, "c", "s") / "snippet.jinja").mkdir()
    assert await render(jp_fetch, REQUEST) == (500, {"message": RENDER_FAILED})


SECRET = "SECRET {{ 1 + 1 }}"


@pytest.mark.parametrize("category, snippet_id", [
    ("..", "secret"), ("c/../..", "secret"), ("c", "../../secret"), ("c", ".."), (".", "c"),
    ("", "c"), ("c", ""), ("", ""), ("/ABS", "secret"), ("c", "/ABS/secret"), ("c", "s/"),
    ("c\x00", "s"), ("c", "s\x00"), ("c", "s\x00/../../../secret"),
])
async def test_names_that_are_not_one_plain_component_are_404(jp_fetch, library, tmp_path,
                                                              category, snippet_id):
    """Every traversal below would reach a secret template if the names were joined as sent."""
    add_snippet(library, "c", "s", template="in the library")
    for where in (tmp_path / "secret", library, library / "c"):
        where.mkdir(parents=True, exist_ok=True)
        (where / "snippet.jinja").write_text(SECRET)
    category, snippet_id = (n.replace("/ABS", str(tmp_path)) for n in (category, snippet_id))
    status, reply = await render(jp_fetch, {"category": category, "snippet_id": snippet_id,
                                            "parameters": {}})
    assert (status, reply) == (404, {"message": NOT_FOUND})


@pytest.mark.parametrize("category, snippet_id", [("back\\slash", "c:colon"), (".hidden", "...")])
async def test_names_plain_on_this_system_render(jp_fetch, library, category, snippet_id):
    add_snippet(library, category, snippet_id, definition=None, template="ok")
    assert await render(jp_fetch, {"category": category, "snippet_id": snippet_id}) == (
        200, {"code": "ok"})


# The largest definition or template the handlers read (a regular file of at most 16 MiB).
MAX_SNIPPET_FILE_BYTES = 16 << 20


def endless(path):
    path.symlink_to("/dev/zero")


def fifo(path):
    os.mkfifo(path)


def folder(path):
    path.mkdir()


def just_over_the_limit(path):
    with open(path, "wb") as sparse:
        sparse.truncate(MAX_SNIPPET_FILE_BYTES + 1)


@pytest.mark.parametrize("make", [endless, fifo, folder, just_over_the_limit])
@pytest.mark.parametrize("name, fetch, expected", [
    ("snippet.json", listing, (500, LIST_FAILED)),
    ("snippet.jinja", render, (500, {"message": RENDER_FAILED})),
    # Each handler reads only its own file: the other one may be anything.
    ("snippet.jinja", listing, (200, b'{"categories": [{"name": "c", "snippets": [{"category": '
                                     b'"c", "snippet_id": "s", "display_name": "Valid", '
                                     b'"description": null, "parameters": {}}]}]}')),
    ("snippet.json", render, (200, {"code": "ok"})),
], ids=["listing-definition", "rendering-template", "listing-template", "rendering-definition"])
async def test_only_regular_files_up_to_the_limit_are_read(jp_fetch, library, make, name, fetch,
                                                            expected):
    """An endless device, a pipe without writer, a folder or a too large file in a snippet file's
    place is a file that cannot be read: no wait, no unbounded read."""
    snippet = add_snippet(library, "c", "s", template="ok")
    (snippet / name).unlink()
    make(snippet / name)
    got = await (render(jp_fetch, REQUEST) if fetch is render else listing(jp_fetch))
    assert got == expected
