"""The platform dataset client against the platform double, and the dataset handlers through a
real server in front of it."""

import pytest
import requests

from conftest import sign_in, tarmo_call
from platform_double import platform_error
from zeb_quillo.tarmo.dataset import methods
from zeb_quillo.tarmo.schemas import DatasetInfo, DatasetVersionInfo

TOKEN = "tok-datasets-8c1"
PROJECT = "/v1/workspaces/3/projects/7"
LIST = f"{PROJECT}/data-snapshots"
TABULAR = f"{PROJECT}/data-snapshots/tabular/code-snippet"
DATASETS = [{"id": 12, "name": "churn \u00e9t\u00e9 \u2713", "versions": [1, 2]},
            {"name": "second", "id": 4}]


@pytest.fixture
def project(platform_double, tarmo_settings):
    """The double demanding TOKEN, and the settings signed in to it with project 7 chosen."""
    platform_double.token = TOKEN
    sign_in(tarmo_settings, platform_double, TOKEN, TARMO_WORKSPACE_ID="3", TARMO_PROJECT_ID="7",
            TARMO_API_BASE_PROJECT_URL=platform_double.url + PROJECT)
    return platform_double


# ---- the client -------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "call, args, method, path, query, body, reply, result",
    [
        ("get_dataset_list", (), "GET", LIST, {}, None, {"data_snapshots": DATASETS},
         [DatasetInfo(**d) for d in DATASETS]),
        ("create_dataset", ("churn", "monthly"), "POST", LIST, {},
         {"name": "churn", "description": "monthly", "exist_ok": False}, DATASETS[0],
         DatasetInfo(**DATASETS[0])),
        ("create_dataset", ("churn", "", "no"), "POST", LIST, {},
         {"name": "churn", "description": "", "exist_ok": True}, {"id": 1}, DatasetInfo(id=1)),
        ("create_dataset", ("churn", "", []), "POST", LIST, {},
         {"name": "churn", "description": "", "exist_ok": False}, {"id": 1}, DatasetInfo(id=1)),
        ("create_dataset_version_by_id", (12, "second cut"), "POST",
         f"{LIST}/12/versions", {}, {"description": "second cut"}, {"id": 2, "version": "v2"},
         DatasetVersionInfo(id=2, version="v2")),
        ("get_code_snippet_to_upload_dataset", ("churn", "df", "csv"), "GET", TABULAR,
         {"name": ["churn"], "data": ["df"], "file_type": ["csv"]}, None,
         {"code": "tarmo.save_dataset(df)", "other": [1, None]},
         {"code": "tarmo.save_dataset(df)", "other": [1, None]}),
        ("get_code_snippet_to_upload_dataset", ("a&b=c", "", "p q"), "GET", TABULAR,
         {"name": ["a&b=c"], "file_type": ["p q"]}, None, {}, {}),
        ("get_code_snippet_to_import_dataset", (12, 3), "GET",
         f"{LIST}/12/versions/3/code-snippet", {}, None, {"code": "import x", "lines": ["a"]},
         {"code": "import x", "lines": ["a"]}),
    ],
    ids=["list", "create", "create-exist-ok-text", "create-exist-ok-empty-list", "version",
         "upload-snippet", "upload-snippet-query-quoting", "import-snippet"],
)
def test_each_call_sends_one_request_and_returns_the_reply(project, call, args, method, path,
                                                           query, body, reply, result):
    project.route(method, path, json=reply)
    assert getattr(methods, call)(*args) == result
    [request] = project.requests
    assert (request.method, request.path, request.query) == (method, path, query)
    assert request.headers["Authorization"] == f"Bearer {TOKEN}"
    assert request.json == body
    if body is not None:
        assert list(request.json) == list(body)  # the keys in their order


def test_arguments_by_name(project):
    project.route("GET", TABULAR, json={"code": "c"})
    project.route("GET", f"{LIST}/5/versions/6/code-snippet", json={"code": "i"})
    assert methods.get_code_snippet_to_upload_dataset(file_type="csv", data="d", name="n") == {
        "code": "c"}
    assert methods.get_code_snippet_to_import_dataset(dataset_version_id=6, dataset_id=5) == {
        "code": "i"}
    assert [r.query for r in project.requests] == [
        {"name": ["n"], "data": ["d"], "file_type": ["csv"]}, {}]


@pytest.mark.parametrize("reply", [{}, {"data_snapshots": []}, {"other": [{"id": 1}]}],
                         ids=["empty-object", "empty-list", "other-member"])
def test_a_project_without_datasets(project, reply):
    project.route("GET", LIST, json=reply)
    assert methods.get_dataset_list() == []


def test_the_base_address_is_read_at_each_call_and_used_as_it_is(project, tarmo_settings):
    project.route("GET", LIST, json={"data_snapshots": []})
    project.route("GET", f"{PROJECT}//data-snapshots", json={"data_snapshots": [{"id": 1}]})
    assert methods.get_dataset_list() == []
    tarmo_settings.TARMO_API_BASE_PROJECT_URL = project.url + PROJECT + "/"
    assert methods.get_dataset_list() == [DatasetInfo(id=1)]
    assert [r.path for r in project.requests] == [LIST, f"{PROJECT}//data-snapshots"]


@pytest.mark.parametrize(
    "call, args, error",
    [
        ("create_dataset", (None, "d"), "name must be str, not NoneType"),
        ("create_dataset", ("n", 5), "description must be str, not int"),
        ("create_dataset_version_by_id", ("12", "d"), "dataset_id must be int, not str"),
        ("create_dataset_version_by_id", (12.0, "d"), "dataset_id must be int, not float"),
        ("create_dataset_version_by_id", (True, "d"), "dataset_id must be int, not bool"),
        ("create_dataset_version_by_id", (12, None), "description must be str, not NoneType"),
        ("get_code_snippet_to_upload_dataset", ("n", b"d", "csv"), "data must be str, not bytes"),
        ("get_code_snippet_to_upload_dataset", ("n", "d", None),
         "file_type must be str, not NoneType"),
        ("get_code_snippet_to_import_dataset", (12, "3/../../x"),
         "dataset_version_id must be int, not str"),
        ("get_code_snippet_to_import_dataset", ("12?x=1", 3), "dataset_id must be int, not str"),
    ],
)
def test_bad_arguments_are_refused_before_any_request(project, call, args, error):
    with pytest.raises(TypeError, match=f"^{error}$"):
        getattr(methods, call)(*args)
    assert not project.requests


def test_an_integer_subclass_is_written_as_its_decimal_value(project):
    class Odd(int):
        def __str__(self):
            return "../../admin"

        __repr__ = __format__ = lambda self, *spec: "../../admin"

    project.route("GET", f"{LIST}/12/versions/3/code-snippet", json={})
    assert methods.get_code_snippet_to_import_dataset(Odd(12), Odd(3)) == {}


@pytest.mark.parametrize(
    "call, reply, error",
    [
        ("get_dataset_list", {"json": [1]}, (TypeError, "not a JSON object but list")),
        ("get_dataset_list", {"json": {"data_snapshots": {"id": 1}}},
         (TypeError, "'data_snapshots' of the Tarmo reply is not a list")),
        ("get_dataset_list", {"json": {"data_snapshots": [{"id": 1}, "x"]}},
         (TypeError, "DatasetInfo is made from a JSON object, not str")),
        ("get_dataset_list", {"body": b"<html>"}, (requests.exceptions.JSONDecodeError, None)),
        ("get_dataset_list", {"status": 422, "json": platform_error("V", "bad")},
         (requests.exceptions.HTTPError, "response=<Response \\[422\\]>")),
        ("get_code_snippet_to_upload_dataset", {"json": "code"},
         (TypeError, "not a JSON object but str")),
    ],
    ids=["list-body", "list-member", "list-element", "not-json", "error-status", "snippet-body"],
)
def test_replies_of_the_wrong_shape_reach_the_caller(project, call, reply, error):
    path = LIST if call == "get_dataset_list" else TABULAR
    project.route("GET", path, **reply)
    args = () if call == "get_dataset_list" else ("n", "d", "csv")
    with pytest.raises(error[0], match=error[1]):
        getattr(methods, call)(*args)


def test_descriptions():
    assert [getattr(methods, name).__doc__ for name in (
        "get_dataset_list", "create_dataset", "create_dataset_version_by_id",
        "get_code_snippet_to_upload_dataset", "get_code_snippet_to_import_dataset",
        "mount_dataset")] == [
        "Return datasets for the current project.",
        "Create a new dataset in the current project.",
        "Create a new version for an existing dataset.",
        "Return a code snippet for uploading tabular data.",
        "Return a code snippet for importing a dataset version.",
        "Mount project datasets via rclone WebDAV.",
    ]


# ---- the handlers -----------------------------------------------------------------------------

async def call(jp_fetch, route, body=None, method=None, **query):
    """(status, parsed reply); our own replies are checked for the house JSON form."""
    return await tarmo_call(jp_fetch, *route.split("/"), body=body, method=method, params=query)


def host_error(result):
    code, reply = result
    return code == 500 and "traceback" in reply


@pytest.mark.parametrize("datasets", [[], DATASETS], ids=["none", "two"])
async def test_list(jp_fetch, project, datasets):
    project.route("GET", LIST, json={"data_snapshots": datasets})
    code, reply = await call(jp_fetch, "datasets")
    assert (code, reply) == (200, {"data_snapshots": datasets})
    assert [list(d) for d in reply["data_snapshots"]] == [list(d) for d in datasets]


@pytest.mark.parametrize("failure", ["unreachable", "422", "html-503", "wrong-shape", "odd-499"])
async def test_list_failures(jp_fetch, project, tarmo_settings, dead_address, failure):
    if failure == "unreachable":
        tarmo_settings.TARMO_API_BASE_PROJECT_URL = f"http://{dead_address}{PROJECT}"
    elif failure == "wrong-shape":
        project.route("GET", LIST, json={"data_snapshots": 3})
    else:
        status, body = {"422": (422, {"json": platform_error("ValidationError.X", "No.")}),
                        "html-503": (503, {"body": b"<html>busy</html>"}),
                        "odd-499": (499, {"json": platform_error("Odd", "odd")})}[failure]
        project.route("GET", LIST, status=status, **body)
    result = await call(jp_fetch, "datasets")
    expected = {
        "unreachable": (502, {"error": "Tarmo URL is invalid."}),
        "422": (422, {"error": '{"code": "ValidationError.X", "message": "No."}'}),
        "html-503": (500, {"error": f"503 Server Error: Service Unavailable for url: "
                                    f"{project.url}{LIST}, response=<Response [503]>"}),
        "wrong-shape": (500, {"error": "'data_snapshots' of the Tarmo reply is not a list"}),
    }
    if failure == "odd-499":
        assert host_error(result)
    else:
        assert result == expected[failure]


@pytest.mark.parametrize(
    "body, sent",
    [
        ({"name": "churn"}, {"name": "churn", "description": "", "exist_ok": False}),
        ({"description": "d", "name": "n\u00e9", "exists_ok": True, "x": 1},
         {"name": "n\u00e9", "description": "d", "exist_ok": True}),
        ({"name": "n", "exists_ok": "false"}, {"name": "n", "description": "", "exist_ok": True}),
        ({"name": "n", "exists_ok": 0}, {"name": "n", "description": "", "exist_ok": False}),
        ({"name": "n", "exists_ok": []}, {"name": "n", "description": "", "exist_ok": False}),
        ({"name": "n", "exists_ok": {"a": 1}}, {"name": "n", "description": "",
                                                "exist_ok": True}),
        ({"name": "n", "exist_ok": True}, {"name": "n", "description": "", "exist_ok": False}),
    ],
    ids=["name-only", "all", "text-false", "zero", "empty-list", "object", "client-key-ignored"],
)
async def test_create(jp_fetch, project, body, sent):
    project.route("POST", LIST, json={"id": 9, "name": sent["name"]})
    assert await call(jp_fetch, "datasets", body) == (
        200, {"data_snapshot": {"id": 9, "name": sent["name"]}})
    assert project.requests[0].json == sent


@pytest.mark.parametrize(
    "body, expected",
    [
        ({}, (400, {"message": "name is required in the body of the request."})),
        ({"description": "d"}, (400, {"message": "name is required in the body of the request."})),
        ({"name": None}, (500, {"error": "name must be str, not NoneType"})),
        ({"name": "n", "description": None},
         (500, {"error": "description must be str, not NoneType"})),
        ({"name": 5}, "host"), ({"name": "n", "description": ["d"]}, "host"),
        ([{"name": "n"}], "host"), ("null", "host"), ("", "host"), ('{"name": ', 400),
    ],
    ids=["empty", "no-name", "null-name", "null-description", "number-name", "list-description",
         "array-body", "null-body", "no-body", "broken-json"],
)
async def test_create_refusals_send_nothing(jp_fetch, project, body, expected):
    result = await call(jp_fetch, "datasets", body, method="POST")
    if expected == "host":
        assert host_error(result)
    elif expected == 400:
        assert result[0] == 400
    else:
        assert result == expected
    assert not project.requests


@pytest.mark.parametrize(
    "query, body, expected, path",
    [
        ({"dataset_id": "12"}, {"description": "cut \u2713"},
         (200, {"id": 2, "description": "cut \u2713"}), f"{LIST}/12/versions"),
        ({"dataset_id": " +12 "}, {}, (200, {"id": 2, "description": ""}), f"{LIST}/12/versions"),
        ({"dataset_id": "-3"}, {"x": 1}, (200, {"id": 2, "description": ""}),
         f"{LIST}/-3/versions"),
        ({}, None, (400, {"message": "dataset_id is required in the query."}), None),
        ({}, {"description": "d"}, (400, {"message": "dataset_id is required in the query."}),
         None),
        ({"dataset_id": "12"}, None, "host", None),
        ({"dataset_id": "1_2"}, {}, "host", None),
        ({"dataset_id": "12/../../x"}, {}, "host", None),
        ({"dataset_id": "\u0661\u0662"}, {}, "host", None),
        ({"dataset_id": ""}, {}, "host", None),
        ({"dataset_id": "12"}, {"description": 3}, "host", None),
        ({"dataset_id": "12"}, {"description": None},
         (500, {"error": "description must be str, not NoneType"}), None),
    ],
    ids=["plain", "sign-and-blanks", "negative", "nothing", "body-only", "no-body",
         "digit-groups", "path", "other-digits", "empty-id", "number-description",
         "null-description"],
)
async def test_version(jp_fetch, project, query, body, expected, path):
    project.route("POST", f"{LIST}/12/versions",
                  handler=lambda r: (200, {"id": 2, "description": r.json["description"]}, {}))
    project.route("POST", f"{LIST}/-3/versions",
                  handler=lambda r: (200, {"id": 2, "description": r.json["description"]}, {}))
    result = await call(jp_fetch, "datasets/versions", body, method="POST", **query)
    if expected == "host":
        assert host_error(result)
    else:
        assert result == expected
    assert [r.path for r in project.requests] == ([path] if path else [])


@pytest.mark.parametrize(
    "query, expected, sent",
    [
        ({"name": "n", "data": "df", "file_type": "csv"},
         (200, {"code": "tarmo.save_dataset(df)", "extra": {"a": [1]}}),
         {"name": ["n"], "data": ["df"], "file_type": ["csv"]}),
        ({"name": "n", "data": "", "file_type": "csv"},
         (200, {"code": "tarmo.save_dataset(df)", "extra": {"a": [1]}}),
         {"name": ["n"], "file_type": ["csv"]}),
        ({}, (400, {"error": "name is required in the query."}), None),
        ({"name": "n"}, (400, {"error": "data is required in the query."}), None),
        ({"name": "n", "data": "df"}, (400, {"error": "file_type is required in the query."}),
         None),
        ({"data": "df", "file_type": "csv"}, (400, {"error": "name is required in the query."}),
         None),
    ],
    ids=["all", "empty-data", "nothing", "name-only", "no-file-type", "no-name"],
)
async def test_upload_snippet(jp_fetch, project, query, expected, sent):
    project.route("GET", TABULAR, json={"code": "tarmo.save_dataset(df)", "extra": {"a": [1]}})
    assert await call(jp_fetch, "datasets/code-snippet/tabular", **query) == expected
    assert [r.query for r in project.requests] == ([sent] if sent else [])


@pytest.mark.parametrize(
    "query, expected, path",
    [
        ({"dataset_id": "12", "dataset_version_id": "3"}, (200, {"code": "x = 1", "n": None}),
         f"{LIST}/12/versions/3/code-snippet"),
        ({}, (400, {"error": "dataset_id is required in the query."}), None),
        ({"dataset_id": "12"}, (400, {"error": "dataset_version_id is required in the query."}),
         None),
        ({"dataset_version_id": "3"}, (400, {"error": "dataset_id is required in the query."}),
         None),
        ({"dataset_id": "twelve"}, "host", None),
        ({"dataset_id": "12", "dataset_version_id": "3.0"}, "host", None),
    ],
    ids=["both", "nothing", "no-version", "no-dataset", "word-before-missing-version",
         "fraction"],
)
async def test_import_snippet(jp_fetch, project, query, expected, path):
    project.route("GET", f"{LIST}/12/versions/3/code-snippet", json={"code": "x = 1", "n": None})
    result = await call(jp_fetch, "datasets/code-snippet/import", **query)
    if expected == "host":
        assert host_error(result)
    else:
        assert result == expected
    assert [r.path for r in project.requests] == ([path] if path else [])


REQUESTS = {
    "create": ("datasets", "POST", {"name": "n"}, {}),
    "version": ("datasets/versions", "POST", {}, {"dataset_id": "12"}),
    "upload": ("datasets/code-snippet/tabular", "GET", None,
               {"name": "n", "data": "d", "file_type": "csv"}),
    "import": ("datasets/code-snippet/import", "GET", None,
               {"dataset_id": "12", "dataset_version_id": "3"}),
}


@pytest.mark.parametrize("operation", list(REQUESTS))
@pytest.mark.parametrize("failure", ["unreachable", "refused"])
async def test_other_operations_answer_every_failure_with_500(jp_fetch, project, tarmo_settings,
                                                             dead_address, operation, failure):
    route, method, body, query = REQUESTS[operation]
    if failure == "unreachable":
        tarmo_settings.TARMO_API_BASE_PROJECT_URL = f"http://{dead_address}{PROJECT}"
    else:
        project.token = "another-token"  # the platform refuses ours
    code, reply = await call(jp_fetch, route, body, method=method, **query)
    assert code == 500 and list(reply) == ["error"]
    if failure == "unreachable":
        assert reply["error"].startswith("HTTPConnectionPool(host='127.0.0.1'")
    else:
        assert reply["error"].startswith("401 Client Error: Unauthorized for url: ")
        assert '"code": "AuthenticationError.INVALID_TOKEN"' in reply["error"]
    assert TOKEN not in reply["error"]
