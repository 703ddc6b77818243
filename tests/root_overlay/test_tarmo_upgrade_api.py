"""The update check against the platform double, and the installation: real bash running the
migration scripts of /etc/quillo/migration, real pip upgrading the package from wheels built here
into a folder of its own (no index), and the workspace files."""

import base64
import hashlib
import json
import os
import subprocess
import sys
import zipfile
from importlib.metadata import version as installed_version

import pytest

from conftest import free_port
from zeb_quillo.server.handlers.tarmo import tarmo_upgrade_api

pytestmark = pytest.mark.root_overlay

ENV_FILE = "/tarmo/secret.env"
MIGRATION = "/etc/quillo/migration"
CHECK_PATH = "/v1/quillo/check-update"
SECRET = "eyJhbGciOi.s3cr3t-token"
INSTALL_FAILED = "An error occurred while installing the update."
INSTALLED = "The update installation has been completed. Please restart JupyterLab and Quillo."
CURRENT = "v" + installed_version("zeb-quillo")


@pytest.fixture
def platform(platform_double, write_env):
    """The double behind a valid environment file (server with trailing slashes, its token)."""
    platform_double.token = SECRET
    write_env(f"TARMO_APISERVER_URL={platform_double.address}///\nJWT_TOKEN={SECRET}\n")
    return platform_double


def offer(double, latest, update_required=True):
    double.route("GET", CHECK_PATH, json={"update_required": update_required,
                                          "latest_version": latest})


async def fetch(jp_fetch, method="GET"):
    body = b"" if method == "POST" else None
    response = await jp_fetch("zeb-quillo", "tarmo", "update", method=method, body=body,
                              raise_error=False)
    assert response.headers["Content-Type"] == "application/json"
    assert int(response.headers["Content-Length"]) == len(response.body)
    return response.code, json.loads(response.body)


# The check


async def test_check_asks_the_platform(jp_fetch, platform):
    offer(platform, "v1.3.0")
    code, reply = await fetch(jp_fetch)
    assert code == 200
    assert list(reply.items()) == [("update_required", True), ("current_version", CURRENT),
                                   ("latest_version", "v1.3.0"), ("message", None)]
    [request] = platform.requests
    assert (request.method, request.path) == ("GET", CHECK_PATH)  # trailing "/" removed
    assert request.query == {"current_version": [CURRENT]}
    assert request.headers["Authorization"] == f"Bearer {SECRET}"
    assert request.body == b""


def url_of(double):
    return f"http://{double.address}{CHECK_PATH}"


# Each case: the environment file (None: no file; "folder": a folder in its place; "{address}" is
# the double's address), the double's reply (status, body), and the expected message, either a
# text ("{url}" is the check's URL) or a predicate.
CHECK_FAILURES = [
    pytest.param(None, None, f"No such file: {ENV_FILE}", id="no file"),
    pytest.param("folder", None, f"Invalid env: {ENV_FILE}", id="folder"),
    pytest.param(f"TARMO_APISERVER_URL={{address}}\n{SECRET}\n", None,
                 f"Invalid env: {ENV_FILE}", id="line without equals"),
    pytest.param(b"JWT_TOKEN=\xff\n", None, f"Invalid env: {ENV_FILE}", id="not UTF-8"),
    pytest.param("OTHER=1\n", None, f"TARMO_APISERVER_URL is not defined in env: {ENV_FILE}",
                 id="neither key"),
    pytest.param(f"TARMO_APISERVER_URL=\nJWT_TOKEN={SECRET}", None,
                 f"TARMO_APISERVER_URL is not defined in env: {ENV_FILE}", id="empty server"),
    pytest.param("TARMO_APISERVER_URL={address}", None,
                 f"JWT_TOKEN is not defined in env: {ENV_FILE}", id="no token"),
    pytest.param("TARMO_APISERVER_URL={address}\nJWT_TOKEN=", None,
                 f"JWT_TOKEN is not defined in env: {ENV_FILE}", id="empty token"),
    pytest.param(f"TARMO_APISERVER_URL=127.0.0.1:{{closed}}\nJWT_TOKEN={SECRET}", None,
                 lambda m: m.startswith("HTTPConnectionPool(host='127.0.0.1'")
                 and "Connection refused" in m, id="connection refused"),
    pytest.param(None, (500, b"<html><body>Internal Server Error</body></html>"),
                 "Expecting value: line 1 column 1 (char 0)", id="HTML 500"),
    pytest.param(None, (200, b"not json"), "Expecting value: line 1 column 1 (char 0)",
                 id="200 not JSON"),
    pytest.param(None, (201, {"update_required": True, "latest_version": "v2"}),
                 "Error occurred: GET {url}", id="201"),
    pytest.param(None, (404, {"code": "NotFound"}), "Error occurred: GET {url}",
                 id="404 without message"),
    pytest.param(None, (404, {"message": ""}), "Error occurred: GET {url}",
                 id="404 empty message"),
    pytest.param(None, (403, {"message": "Workspace suspended."}), "Workspace suspended.",
                 id="403 with message"),
    pytest.param(None, (409, {"message": ["a", 1]}), ["a", 1], id="message kept in its type"),
    pytest.param(None, (502, ["not", "an", "object"]), "Error occurred: GET {url}",
                 id="502 array"),
    pytest.param(None, (200, ["v2"]), "Error occurred: GET {url}", id="200 array"),
]


@pytest.mark.parametrize("env, answer, expected", CHECK_FAILURES)
async def test_failed_check(jp_fetch, platform_double, write_env, env, answer, expected):
    double = platform_double
    if env == "folder":
        os.makedirs(ENV_FILE)
    elif env is not None or answer is not None:
        if env is None:
            env = f"TARMO_APISERVER_URL={{address}}/\nJWT_TOKEN={SECRET}"
        if isinstance(env, str):
            env = env.format(address=double.address, closed=free_port())
        write_env(env)
    if answer is not None:
        status, body = answer
        if isinstance(body, bytes):
            double.route("GET", CHECK_PATH, status=status, body=body,
                         headers={"Content-Type": "text/html"})
        else:
            double.route("GET", CHECK_PATH, status=status, json=body)
    if isinstance(expected, str):
        expected = expected.format(url=url_of(double))

    code, reply = await fetch(jp_fetch)
    assert code == 500
    assert list(reply) == ["update_required", "current_version", "latest_version", "message"]
    assert reply["update_required"] is False
    assert reply["current_version"] == CURRENT
    assert reply["latest_version"] is None
    if callable(expected):
        assert expected(reply["message"]), reply["message"]
    else:
        assert reply["message"] == expected

    # The installation fails with the check's message alone, and runs nothing.
    code, post_reply = await fetch(jp_fetch, "POST")
    assert (code, post_reply) == (500, {"message": reply["message"]})
    assert SECRET not in json.dumps(reply)


@pytest.mark.parametrize("trickle", ["headers", "body"])
async def test_the_check_ends_within_its_time_out_however_slowly_the_platform_answers(
    jp_fetch, platform, monkeypatch, trickle
):
    """A platform that sends one byte every half second: the check still fails at its time-out
    (lowered from 10 s here), with the time-out's text, long before the reply would be whole."""
    monkeypatch.setattr(tarmo_upgrade_api, "CHECK_TIMEOUT", 1)
    platform.route("GET", CHECK_PATH, json={"update_required": True, "latest_version": "v9",
                                            "pad": "x" * 100}, trickle=trickle)
    code, reply = await fetch(jp_fetch)
    assert (code, reply["message"]) == (
        500, f"HTTPConnectionPool(host='127.0.0.1', port={platform.port}): Read timed out. "
             "(read timeout=1)")
    assert platform.trickles_finished == 0


@pytest.mark.parametrize("length", [True, False], ids=["declared", "until-closed"])
async def test_a_reply_larger_than_the_bound_fails_the_check(jp_fetch, platform, monkeypatch,
                                                             length):
    answer = json.dumps({"update_required": True, "latest_version": "v9"}).encode()
    monkeypatch.setattr(tarmo_upgrade_api, "MAX_CHECK_REPLY_BYTES", len(answer))
    platform.route("GET", CHECK_PATH, body=answer, length=length)
    assert (await fetch(jp_fetch))[0] == 200
    platform.route("GET", CHECK_PATH, body=answer + b" ", length=length)
    code, reply = await fetch(jp_fetch)
    assert (code, reply["message"]) == (
        500, f"The reply of {url_of(platform)} is larger than {len(answer)} bytes.")


@pytest.mark.parametrize("body", [{"latest_version": "v2"}, {"update_required": True}])
async def test_incomplete_answer_ends_in_the_hosts_error(jp_fetch, platform, body):
    platform.route("GET", CHECK_PATH, json=body)
    response = await jp_fetch("zeb-quillo", "tarmo", "update", raise_error=False)
    assert response.code == 500
    assert "update_required" not in json.loads(response.body)


# The installation


def build_wheel(folder, release):
    """A wheel of the distribution zeb-quillo at `release`, made by hand (a wheel is a zip)."""
    info = f"zeb_quillo-{release}.dist-info"
    files = {
        "zeb_quillo/__init__.py": f'__version__ = "{release}"\n',
        f"{info}/METADATA": f"Metadata-Version: 2.1\nName: zeb-quillo\nVersion: {release}\n",
        f"{info}/WHEEL": "Wheel-Version: 1.0\nGenerator: quillo-tests\nRoot-Is-Purelib: true\n"
                         "Tag: py3-none-any\n",
    }
    record = []
    with zipfile.ZipFile(folder / f"zeb_quillo-{release}-py3-none-any.whl", "w") as wheel:
        for name, text in files.items():
            data = text.encode()
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
            record.append(f"{name},sha256={digest.decode()},{len(data)}")
            wheel.writestr(name, data)
        record.append(f"{info}/RECORD,,")
        wheel.writestr(f"{info}/RECORD", "\n".join(record) + "\n")


class Target:
    """The folder that pip installs into: not the tests' own environment."""

    def __init__(self, path, probe_log):
        self.path = path
        self.probe_log = probe_log

    def version(self):
        init = self.path / "zeb_quillo" / "__init__.py"
        return init.read_text().split('"')[1] if init.exists() else None

    def pip_runs(self):
        """One line per Python process started since the probe was armed (only pip here): its
        PIP_NO_INPUT and what its standard input is."""
        return self.probe_log.read_text().splitlines() if self.probe_log.exists() else []


@pytest.fixture
def pip_target(tmp_path, monkeypatch):
    """Wheels of zeb-quillo 1.2.0, 1.3.0 and 1.10.0 in a local folder; pip steered by its
    environment to that folder (no index) and to a target folder holding 1.2.0; a probe that
    records how each Python child was started."""
    wheels = tmp_path / "wheels"
    wheels.mkdir()
    for release in ("1.2.0", "1.3.0", "1.10.0"):
        build_wheel(wheels, release)
    target = tmp_path / "target"
    for name, value in {"PIP_NO_INDEX": "1", "PIP_FIND_LINKS": str(wheels),
                        "PIP_TARGET": str(target), "PIP_DISABLE_PIP_VERSION_CHECK": "1",
                        "PIP_NO_CACHE_DIR": "1"}.items():
        monkeypatch.setenv(name, value)
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "zeb-quillo==1.2.0"],
                   check=True, stdin=subprocess.DEVNULL)

    probe = tmp_path / "probe"
    probe.mkdir()
    log = tmp_path / "python-children.log"
    (probe / "sitecustomize.py").write_text(
        "import os\n"
        f"with open({str(log)!r}, 'a') as log:\n"
        "    log.write(f\"{os.environ.get('PIP_NO_INPUT')} {os.readlink('/proc/self/fd/0')}\\n\")\n"
    )
    monkeypatch.setenv("PYTHONPATH", str(probe))
    result = Target(target, log)
    assert result.version() == "1.2.0"
    return result


@pytest.fixture
def releases(tmp_path):
    """Makes release folders under /etc/quillo/migration whose scripts record their run (and
    their standard input) in a log, or fail; returns a reader of that log."""
    log = tmp_path / "migrations.log"

    def make(*names, failing=(), without_script=(), files=()):
        os.makedirs(MIGRATION, exist_ok=True)
        for name in names:
            os.makedirs(f"{MIGRATION}/{name}")
            if name in without_script:
                continue
            script = f'echo "{name} $(readlink /proc/$$/fd/0)" >> "{log}"\n'
            if name in failing:
                script += "exit 1\n"
            with open(f"{MIGRATION}/{name}/migration.sh", "w") as f:
                f.write(script)
        for name in files:
            with open(f"{MIGRATION}/{name}", "w") as f:
                f.write(f'echo "{name}" >> "{log}"\n')

    def ran():
        return [line.split()[0] for line in log.read_text().splitlines()] if log.exists() else []

    make.ran = ran
    make.log = log
    return make


@pytest.fixture
def workspaces(jp_config_dir, tmp_path):
    """Saved workspaces in the Jupyter configuration folder, with entries that must stay."""
    folder = jp_config_dir / "lab" / "workspaces"
    folder.mkdir(parents=True)
    outside = tmp_path / "outside.jupyterlab-workspace"
    outside.write_text("{}")
    for name in ("default.jupyterlab-workspace", "lab-a1b2.jupyterlab-workspace",
                 ".hidden.jupyterlab-workspace", "notes.json", "lab.jupyterlab-workspace.bak"):
        (folder / name).write_text("{}")
    (folder / "nested.jupyterlab-workspace").mkdir()
    (folder / "link.jupyterlab-workspace").symlink_to(outside)
    kept = [".hidden.jupyterlab-workspace", "lab.jupyterlab-workspace.bak",
            "nested.jupyterlab-workspace", "notes.json"]
    return folder, kept, outside


def names_in(folder):
    return sorted(os.listdir(folder))


async def test_installation_runs_the_range_then_pip_then_clears_workspaces(
        jp_fetch, platform, releases, pip_target, workspaces, monkeypatch):
    monkeypatch.setattr(tarmo_upgrade_api, "get_version", lambda: "1.2.0")
    offer(platform, "v1.3.0", update_required=False)  # not consulted: the update goes ahead
    releases("v1.4.0", "v1.2.0", "v1.1.0", "v1.3.0")

    code, reply = await fetch(jp_fetch, "POST")

    assert (code, reply) == (200, {"message": INSTALLED})
    assert releases.ran() == ["v1.2.0", "v1.3.0"]
    assert platform.requests[0].query == {"current_version": ["v1.2.0"]}
    assert pip_target.version() == "1.3.0"
    assert (pip_target.path / "zeb_quillo-1.3.0.dist-info").is_dir()
    assert installed_version("zeb-quillo") == CURRENT[1:]  # the tests' own environment untouched
    folder, kept, outside = workspaces
    assert names_in(folder) == kept
    assert outside.exists()
    # No child could wait for input: no standard input, and pip told not to ask.
    assert all(line.endswith(" /dev/null") for line in releases.log.read_text().splitlines())
    assert pip_target.pip_runs() == ["1 /dev/null"]


async def test_release_folders_in_version_order(jp_fetch, platform, releases, pip_target,
                                                monkeypatch):
    # As text "v1.10.0" sorts before "v1.9.0" and would never be reached.
    monkeypatch.setattr(tarmo_upgrade_api, "get_version", lambda: "1.9.0")
    offer(platform, "v1.10.0")
    releases("v1.10.0", "v1.9.0", "v1.9.7", "v1.8.0", "v1.11.0", "v1.9.9",
             without_script=("v1.9.7",), files=("v1.9.5",))

    code, reply = await fetch(jp_fetch, "POST")

    assert (code, reply) == (200, {"message": INSTALLED})
    assert releases.ran() == ["v1.9.0", "v1.9.9", "v1.10.0"]
    assert pip_target.version() == "1.10.0"


async def test_failing_script_stops_before_pip(jp_fetch, platform, releases, pip_target,
                                               workspaces, monkeypatch):
    monkeypatch.setattr(tarmo_upgrade_api, "get_version", lambda: "1.2.0")
    offer(platform, "v1.10.0")
    releases("v1.2.0", "v1.3.0", "v1.4.0", failing=("v1.3.0",))

    code, reply = await fetch(jp_fetch, "POST")

    assert (code, reply) == (500, {"message": INSTALL_FAILED})
    assert releases.ran() == ["v1.2.0", "v1.3.0"]
    assert pip_target.pip_runs() == []
    assert pip_target.version() == "1.2.0"
    folder, kept, _ = workspaces
    assert len(names_in(folder)) == len(kept) + 3


async def test_failed_pip_keeps_what_ran(jp_fetch, platform, releases, pip_target, workspaces,
                                         monkeypatch):
    monkeypatch.setattr(tarmo_upgrade_api, "get_version", lambda: "1.2.0")
    offer(platform, "v1.5.0")  # no such wheel
    releases("v1.2.0", "v1.5.0")

    code, reply = await fetch(jp_fetch, "POST")

    assert (code, reply) == (500, {"message": INSTALL_FAILED})
    assert releases.ran() == ["v1.2.0", "v1.5.0"]  # nothing is rolled back
    assert pip_target.pip_runs() == ["1 /dev/null"]
    assert pip_target.version() == "1.2.0"
    folder, kept, _ = workspaces
    assert len(names_in(folder)) == len(kept) + 3


@pytest.mark.parametrize(
    "current, latest",
    [
        ("1.2.0", "1.3.0 ; extra == 'x'"),  # pip would succeed having installed nothing
        ("1.2.0", "v1.3.0 --index-url http://elsewhere"),
        ("1.2.0", "1.3.0\n"),
        ("1.2.0", "1.3.*"),
        ("1.2.0", ">=1.3"),
        ("1.2.0", "../../x"),
        ("1.2.0", None),
        ("1.2.0", 1.3),
        ("1.2.0", "\u0661.3.0"),  # an Arabic-Indic digit
        ("1.2.0.dev1", "v1.3.0"),
        ("1.2.0 ; extra == 'x'", "v1.3.0"),
    ],
)
async def test_versions_that_are_not_plain_run_nothing(jp_fetch, platform, releases, pip_target,
                                                       workspaces, monkeypatch, current, latest):
    monkeypatch.setattr(tarmo_upgrade_api, "get_version", lambda: current)
    offer(platform, latest)
    releases("v1.2.0", "v1.3.0", "v999")

    code, reply = await fetch(jp_fetch, "POST")

    assert (code, reply) == (500, {"message": INSTALL_FAILED})
    assert releases.ran() == []
    assert pip_target.pip_runs() == []
    assert pip_target.version() == "1.2.0"
    folder, kept, _ = workspaces
    assert len(names_in(folder)) == len(kept) + 3


@pytest.mark.parametrize("place", ["missing", "file"])
async def test_migration_folder_is_required(jp_fetch, platform, pip_target, place):
    offer(platform, "v1.3.0")
    if place == "file":
        os.makedirs("/etc/quillo")
        with open(MIGRATION, "w"):
            pass
    code, reply = await fetch(jp_fetch, "POST")
    assert (code, reply) == (500, {"message": f"No such directory: {MIGRATION}"})
    assert pip_target.pip_runs() == []


async def test_without_workspace_folder_or_scripts(jp_fetch, platform, releases, pip_target,
                                                   jp_config_dir, monkeypatch):
    monkeypatch.setattr(tarmo_upgrade_api, "get_version", lambda: "1.2.0")
    offer(platform, "1.3.0")  # the "v" is optional
    releases()  # an empty migration folder
    assert not (jp_config_dir / "lab").exists()

    code, reply = await fetch(jp_fetch, "POST")

    assert (code, reply) == (200, {"message": INSTALLED})
    assert pip_target.version() == "1.3.0"


def test_check_is_a_class_method_without_handler_state(platform):
    offer(platform, "v2.0.0")
    ok, result = tarmo_upgrade_api.ZEBTarmoUpdateHandler._check_update()
    assert ok is True
    assert result == {"update_required": True, "current_version": CURRENT,
                      "latest_version": "v2.0.0", "message": None}
