"""Folder size and platform error parsing."""

import errno
import os
import pathlib
import random
import re
from http import HTTPStatus

import pytest

from zeb_quillo.server.misc import get_dir_size
from zeb_quillo.server.misc.functions import parse_tarmo_exception


# ---- get_dir_size -----------------------------------------------------------------------------

def write(path, size):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"x" * size)


def build_plain(root):
    write(root / "a", 10)
    write(root / "b", 20)
    write(root / "sub" / "c", 5)


def build_links(root):
    write(root.parent / "elsewhere" / "file", 7)
    write(root.parent / "elsewhere" / "folder" / "deep" / "x", 3)
    write(root / "own", 1)
    (root / "to-file").symlink_to(root.parent / "elsewhere" / "file")
    (root / "to-folder").symlink_to(root.parent / "elsewhere" / "folder")
    (root / "dangling").symlink_to(root.parent / "nothing")


def build_undecodable_name(root):
    # A name that is not UTF-8 reaches the walk as the same bytes, as with os functions.
    os.makedirs(os.path.join(os.fsencode(root), b"caf\xe9"))
    write(pathlib.Path(os.fsdecode(os.path.join(os.fsencode(root), b"caf\xe9", b"f"))), 4)
    return os.fsdecode(os.path.join(os.fsencode(root), b"caf\xe9"))


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda root: None, 0),
        (build_plain, 35),
        (build_links, 1 + 7 + 3),
        (lambda root: (root / "fifo-parent").mkdir() or os.mkfifo(root / "fifo-parent" / "p"), 0),
    ],
    ids=["empty", "files-and-sub-folder", "links-count-as-target", "special-file"],
)
def test_dir_size(tmp_path, build, expected):
    root = tmp_path / "root"
    root.mkdir()
    build(root)
    assert get_dir_size(path=str(root)) == expected


def test_dir_size_takes_file_system_names(tmp_path):
    assert get_dir_size(path=build_undecodable_name(tmp_path)) == 4


@pytest.mark.parametrize("name", [b"a", b"\xff"], ids=["utf-8-name", "non-utf-8-name"])
def test_link_loop_ends_with_an_error(tmp_path, name):
    # The error names the path as Python's own file functions would (os.fsdecode).
    top = os.path.join(os.fsencode(tmp_path), name)
    os.makedirs(os.path.join(top, b"b"))
    write(pathlib.Path(os.fsdecode(os.path.join(top, b"b", b"f"))), 1)
    os.symlink(top, os.path.join(top, b"b", b"up"))
    with pytest.raises(OSError) as failed:
        get_dir_size(path=os.fsdecode(top))
    assert failed.value.errno == errno.ELOOP
    assert failed.value.filename == os.fsdecode(os.path.join(top, b"b", b"up"))


@pytest.mark.parametrize(
    "name, error",
    [("missing", FileNotFoundError), ("a-file", NotADirectoryError)],
)
def test_unlistable_folders_are_errors(tmp_path, name, error):
    write(tmp_path / "a-file", 1)
    with pytest.raises(error) as failed:
        get_dir_size(path=str(tmp_path / name))
    assert failed.value.filename == str(tmp_path / name)


@pytest.mark.parametrize("path", [b"/tmp", pathlib.Path("/tmp"), None, 3])
def test_dir_size_path_must_be_text(path):
    with pytest.raises(TypeError):
        get_dir_size(path=path)


def test_dir_size_refuses_an_embedded_nul():
    with pytest.raises(ValueError):
        get_dir_size(path="/tmp\0/etc")


# ---- parse_tarmo_exception --------------------------------------------------------------------

BODY = '{"code": "ValidationError.INVALID", "message": "Name is taken."}'
HTTP_ERROR = ("422 Client Error: Unprocessable Entity for url: http://tarmo/api/data-snapshots "
              f"response=<Response [422]>, {'response.text=' + BODY}")


@pytest.mark.parametrize(
    "text, status, reply",
    [
        (HTTP_ERROR, 422, BODY),
        ("response=<Response [400]> response.text={\"a\": 1}, request=<PreparedRequest [POST]>",
         400, '{"a": 1}'),
        ('response=<Response [404]>, response.text={"a": {"b": 1}, "c": 2}', 404, '{"a": {"b": 1}'),
        ('response=<Response [409]>, response.text={"a": 1}\n', 409, '{"a": 1}'),
        ("response=<Response [\u0664\u0660\u0663]>, response.text={}", 403, "{}"),
        ("response=<Response [401]> response=<Response [500]>, response.text={}", 401, "{}"),
    ],
    ids=["422-at-end", "before-comma", "nested-object-cut", "before-final-newline",
         "unicode-digits", "first-status"],
)
def test_parse_finds_status_and_body(text, status, reply):
    result = parse_tarmo_exception(error_str=text)
    assert result == (status, reply)
    assert isinstance(result, tuple) and type(result[0]) is HTTPStatus


@pytest.mark.parametrize(
    "text",
    [
        "response=<Response [422]> without a body",
        'no status, response.text={"a": 1}',
        'response=<Response [422]>, response.text={"a":\n 1}',
        'response=<Response [422]>, response.text={"a": 1}\nmore',
        "Connection aborted.",
        "",
        "response=<Response [" + "4" * 5000 + "]>, response.text={}",  # too many digits for int()
    ],
    ids=["status-only", "body-only", "two-line-body", "body-before-inner-newline", "neither",
         "empty", "digits-beyond-int"],
)
def test_parse_without_both_parts_gives_500_and_the_whole_text(text):
    assert parse_tarmo_exception(error_str=text) == (HTTPStatus.INTERNAL_SERVER_ERROR, text)


@pytest.mark.parametrize("number", ["999", "499", "0"])
def test_parse_status_outside_the_list_is_an_error(number):
    with pytest.raises(ValueError):
        parse_tarmo_exception(error_str=f"response=<Response [{number}]>, response.text={{}}")


@pytest.mark.parametrize("value", [b"response=<Response [422]>", None, ValueError("x")])
def test_parse_takes_only_text(value):
    with pytest.raises(TypeError):
        parse_tarmo_exception(error_str=value)


def reference_parse(text):
    """The two searches with Python's re module, for comparison."""
    status = re.search(r"response=<Response \[(\d+)\]>", text)
    body = re.search(r"response\.text=({.*?})(?:,|$)", text)
    if not status or not body:
        return HTTPStatus.INTERNAL_SERVER_ERROR, text
    return HTTPStatus(int(status.group(1))), body.group(1)


def random_error_text(rng):
    """A text made of whole and broken pattern parts, separators and noise."""
    digits = ["422", "404", "4\u0660\u0664", "200", "99", ""]
    inner = ["", '"a": 1', '"a": {"b": 1}', "}", ",", "\n", "\r", "{", "\u00e9", " "]
    parts = [
        lambda: "response=<Response [" + rng.choice(digits) + rng.choice(["]>", "]", ">", ""]),
        lambda: "response.text={" + "".join(rng.choice(inner) for _ in range(rng.randint(0, 4)))
        + rng.choice(["}", ""]),
        lambda: rng.choice([",", ", ", "\n", "\r\n", " ", "}", "{", "x", "response", ".text="]),
    ]
    return "".join(rng.choice(parts)() for _ in range(rng.randint(0, 7)))


def test_parse_agrees_with_the_re_module_on_random_texts():
    rng = random.Random(1234)
    found = 0
    for _ in range(5000):
        text = random_error_text(rng)
        try:
            expected = reference_parse(text)
        except ValueError:
            with pytest.raises(ValueError):
                parse_tarmo_exception(error_str=text)
            continue
        assert parse_tarmo_exception(error_str=text) == expected, repr(text)
        found += expected[1] != text
    assert found > 100  # the texts reach the found-both path often enough to mean something
