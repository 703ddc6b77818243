"""The path check and the sample endpoint."""

import json
import os

import pytest
from tornado.httpclient import HTTPClientError


@pytest.fixture
def place(tmp_path):
    """A folder outside the server's root with a file, a folder and links to each and to nothing."""
    (tmp_path / "file.txt").write_text("x")
    (tmp_path / "folder").mkdir()
    (tmp_path / "link-to-file").symlink_to(tmp_path / "file.txt")
    (tmp_path / "link-to-folder").symlink_to(tmp_path / "folder")
    (tmp_path / "dangling").symlink_to(tmp_path / "gone")
    (tmp_path / "loop").symlink_to(tmp_path / "loop")
    return tmp_path


@pytest.mark.parametrize(
    "name, expected",
    [
        ("file.txt", True),
        ("folder", True),
        ("folder/", True),
        ("link-to-file", True),
        ("link-to-folder", True),
        ("missing", False),
        ("dangling", False),
        ("loop", False),
        ("file.txt/below", False),
    ],
)
async def test_absolute_paths(jp_fetch, place, name, expected):
    response = await jp_fetch("zeb-quillo", "tarmo", "path_check",
                              params={"path": f"{place}/{name}"})
    assert response.code == 200
    assert json.loads(response.body) == {"is_exist": expected}


@pytest.mark.parametrize(
    "path, expected",
    [("file.txt", True), ("./folder/../file.txt", True), ("missing", False), ("", False)],
)
async def test_relative_and_empty_paths_from_the_working_folder(jp_fetch, place, monkeypatch,
                                                               path, expected):
    monkeypatch.chdir(place)
    response = await jp_fetch("zeb-quillo", "tarmo", "path_check", params={"path": path})
    assert json.loads(response.body) == {"is_exist": expected}


@pytest.mark.parametrize("exists, length", [(True, 18), (False, 19)])
async def test_reply_bytes_and_headers(jp_fetch, place, exists, length):
    path = str(place / ("file.txt" if exists else "missing"))
    response = await jp_fetch("zeb-quillo", "tarmo", "path_check", params={"path": path})
    assert response.body == json.dumps({"is_exist": exists}).encode()
    assert response.headers["Content-Length"] == str(length)
    # The map itself is written by the host, under its own JSON content type.
    assert response.headers["Content-Type"] == "application/json; charset=UTF-8"


async def test_missing_path_argument_is_refused_by_the_framework(jp_fetch):
    with pytest.raises(HTTPClientError) as refused:
        await jp_fetch("zeb-quillo", "tarmo", "path_check")
    assert refused.value.code == 400
    assert b"is_exist" not in refused.value.response.body


@pytest.mark.parametrize("params", [{}, {"path": "/", "x": "1"}])
async def test_sample_endpoint(jp_fetch, params):
    response = await jp_fetch("zeb-orvel", "get_example", params=params)
    assert response.code == 200
    assert response.body.decode() == '{"data": "This is \'/zeb-orvel/get_example\' endpoint!"}'
