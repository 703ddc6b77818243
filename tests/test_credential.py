"""Credential variables and directive lines, in an IPython shell of this process and in a kernel."""

import json

import pytest
from IPython import get_ipython
from IPython.core.interactiveshell import InteractiveShell
from traitlets.config import Config

from zeb_quillo.common.credential import (
    CREDENTIAL_DIRECTIVE_PREFIX,
    CREDENTIAL_VAR_PREFIX,
    generate_credential_directive,
    get_credentials_from_code,
    inject_credential_to_user_ns,
    is_credential_var_name,
)

SECRET = object()


@pytest.fixture
def shell(monkeypatch, tmp_path):
    """A current IPython shell whose namespace holds a few variables."""
    monkeypatch.setenv("IPYTHONDIR", str(tmp_path / "ipython"))
    config = Config()
    config.HistoryManager.hist_file = ":memory:"
    instance = InteractiveShell.instance(config=config)
    instance.user_ns.update({"token": "s3cret", "port": 5432, "obj": SECRET, "empty": None})
    yield instance
    InteractiveShell.clear_instance()


def test_constants_and_directive_text():
    assert CREDENTIAL_VAR_PREFIX == "quillo_credential__"
    assert CREDENTIAL_DIRECTIVE_PREFIX == "# quillo-credential: "
    assert generate_credential_directive("quillo_credential__db") == "\n# quillo-credential: quillo_credential__db\n"


@pytest.mark.parametrize("name, expected", [
    ("quillo_credential__", True),
    ("quillo_credential__db_password", True),
    ("my_quillo_credential__db", False),
    ("QUILLO_CREDENTIAL__db", False),
    ("Quillo_credential__db", False),
    ("quillo_credential_db", False),
    ("quillo_credential", False),
    ("", False),
])
def test_is_credential_var_name(name, expected):
    assert is_credential_var_name(name) is expected


D = "# quillo-credential: "


@pytest.mark.parametrize("code, expected", [
    # A generated directive anywhere in the cell reads back as its name.
    ("x = 1" + generate_credential_directive("token") + "y = 2", {"token": "s3cret"}),
    (generate_credential_directive("token"), {"token": "s3cret"}),
    ("x = 1\ny = 2" + generate_credential_directive("port"), {"port": 5432}),
    # Values come from the namespace unchanged, whatever their type; a missing name gives "".
    (D + "obj", {"obj": SECRET}),
    (D + "empty", {"empty": None}),
    (D + "absent", {"absent": ""}),
    # The prefix exactly, from the first character of the line.
    ("# quillo-credential:token", {}),
    ("  " + D + "token", {}),
    ("\t" + D + "token", {}),
    ("x = 1  " + D + "token", {}),
    ("# Quillo-Credential: token", {}),
    ("#quillo-credential: token", {}),
    # Whatever follows the name after whitespace is ignored.
    (D + "token and more words", {"token": "s3cret"}),
    (D + "token\tport", {"token": "s3cret"}),
    (D + "   token   ", {"token": "s3cret"}),
    (D + "token\u00a0port", {"token": "s3cret"}),
    (D + "token\u3000port", {"token": "s3cret"}),
    # Lines end at "\n" only: a carriage return stays with its line.
    (D + "token\r\nx = 1", {"token": "s3cret"}),
    (D + "token\r", {"token": "s3cret"}),
    ("x = 1\r" + D + "token", {}),
    ("x = 1\x0c" + D + "token", {}),
    ("x = 1\u2028" + D + "token", {}),
    # Every occurrence of the prefix is removed, not only the leading one.
    (D + D + "token", {"token": "s3cret"}),
    (D + "tok" + D + "en", {"token": "s3cret"}),
    # One entry per name, in the order of first appearance; the last line sets it again.
    (D + "port\n" + D + "token\n" + D + "port", {"port": 5432, "token": "s3cret"}),
    # No directive lines.
    ("", {}),
    ("x = 1\n# a comment\n", {}),
])
def test_get_credentials_from_code(shell, code, expected):
    result = get_credentials_from_code(code)
    assert result == expected
    assert list(result) == list(expected)
    for name, value in result.items():
        if name in shell.user_ns:
            assert value is shell.user_ns[name]


@pytest.mark.parametrize("code", [
    D,
    D + "   ",
    D + "\r",
    D + "\t\n" + D + "token",
    D + D,
    "x = 1\n" + D + "\n",
])
def test_directive_without_a_name_is_an_index_error(shell, code):
    with pytest.raises(IndexError):
        get_credentials_from_code(code)


def test_injected_credential_reads_back_and_replaces(shell):
    name = "quillo_credential__db"
    inject_credential_to_user_ns(name, "first")
    inject_credential_to_user_ns(name, "second")
    assert shell.user_ns[name] == "second"
    shell.run_cell(f"copy = {name}")
    assert shell.user_ns["copy"] == "second"
    code = "connect(password=" + name + ")" + generate_credential_directive(name)
    assert get_credentials_from_code(code) == {name: "second"}


def test_without_a_shell():
    assert get_ipython() is None
    assert get_credentials_from_code("x = 1\n# quillo-credential:token") == {}
    with pytest.raises(AttributeError):
        get_credentials_from_code(D + "token")
    with pytest.raises(AttributeError):
        inject_credential_to_user_ns("quillo_credential__db", "pw")


@pytest.mark.parametrize("call", [
    lambda: is_credential_var_name(b"quillo_credential__db"),
    lambda: generate_credential_directive(None),
    lambda: get_credentials_from_code(b"# quillo-credential: token"),
])
def test_arguments_must_be_text(call):
    with pytest.raises(TypeError):
        call()


KERNEL_CODE = """
import json
from IPython import get_ipython
from zeb_quillo.common import credential as c
c.inject_credential_to_user_ns("quillo_credential__db", "pw")
quillo_credential__db += "!"
cell = "x = 1" + c.generate_credential_directive("quillo_credential__db") + "# quillo-credential: absent"
print(json.dumps({"shell": type(get_ipython()).__name__, "found": c.get_credentials_from_code(cell)}))
"""


def test_inside_a_kernel(jp_environ):
    from jupyter_client.manager import start_new_kernel

    km, kc = start_new_kernel(kernel_name="python3", startup_timeout=60)
    try:
        out = []

        def collect(msg):
            if msg["msg_type"] == "stream" and msg["content"]["name"] == "stdout":
                out.append(msg["content"]["text"])
            elif msg["msg_type"] == "error":
                out.append("\n".join(msg["content"]["traceback"]))

        reply = kc.execute_interactive(KERNEL_CODE, timeout=60, output_hook=collect)
        assert reply["content"]["status"] == "ok", "".join(out)
        assert json.loads("".join(out)) == {
            "shell": "ZMQInteractiveShell",
            "found": {"quillo_credential__db": "pw!", "absent": ""},
        }
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)
