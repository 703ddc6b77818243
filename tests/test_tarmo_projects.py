"""The project list and choice through a real server against the platform double, and the
mount of the chosen project's datasets with rclone: a recording stand-in program first on PATH
for most cases, the real rclone over FUSE where the machine allows it."""

import csv
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import time

import pytest
import requests

from conftest import free_port, sign_in, tarmo_call
from platform_double import platform_error
from zeb_quillo.server.handlers.tarmo import tarmo_venture_api
from zeb_quillo.tarmo.dataset import methods

TOKEN = "tok-projects-51e"
PROJECTS = "/v1/workspaces/3/projects"
WEBDAV = "/webdav/workspaces/3/projects"


@pytest.fixture
def platform(platform_double, tarmo_settings):
    """The double demanding TOKEN, and the settings signed in to it with workspace 3 chosen."""
    platform_double.token = TOKEN
    sign_in(tarmo_settings, platform_double, TOKEN, TARMO_SDK_TOKEN=None, TARMO_WORKSPACE_ID="3")
    for project_id in (7, 8):
        platform_double.route("GET", f"{PROJECTS}/{project_id}", json={"id": project_id})
    return platform_double


@pytest.fixture
def mount_point(tmp_path, monkeypatch):
    """The mount point moved into the test's folder (it is a module attribute, read per call)."""
    path = tmp_path / "home" / "workspace" / "dataset"
    monkeypatch.setattr(methods, "_MOUNT_POINT", str(path))
    return path


STAND_IN = """\
#!{python}
# Records how it was started, says what real rclone might say (the header included), and ends as
# the file "mode" beside it says: an exit status, or "hang".
import json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
descriptors = {{}}
for fd in os.listdir("/proc/self/fd"):
    try:
        descriptors[int(fd)] = os.readlink(f"/proc/self/fd/{{fd}}")
    except OSError:
        pass
record = {{"args": sys.argv[1:], "headers": os.environ.get("RCLONE_WEBDAV_HEADERS"),
          "descriptors": descriptors, "pid": os.getpid()}}
with open(os.path.join(here, "calls.jsonl"), "a") as calls:
    calls.write(json.dumps(record) + "\\n")
print("rclone:", os.environ.get("RCLONE_WEBDAV_HEADERS"))
print("rclone error:", os.environ.get("RCLONE_WEBDAV_HEADERS"), file=sys.stderr)
mode = open(os.path.join(here, "mode")).read()
if mode == "hang":
    time.sleep(3600)
sys.exit(int(mode))
"""


class StandIn:
    """The recording stand-in `rclone`, first on PATH."""

    def __init__(self, folder):
        self.folder = folder
        self.mode = "0"

    @property
    def mode(self):
        return (self.folder / "mode").read_text()

    @mode.setter
    def mode(self, value):
        (self.folder / "mode").write_text(value)

    def calls(self):
        path = self.folder / "calls.jsonl"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines()]


@pytest.fixture
def rclone(tmp_path, monkeypatch, mount_point):
    folder = tmp_path / "bin"
    folder.mkdir()
    program = folder / "rclone"
    program.write_text(STAND_IN.format(python=sys.executable))
    program.chmod(0o755)
    monkeypatch.setenv("PATH", f"{folder}{os.pathsep}{os.environ.get('PATH', '')}")
    return StandIn(folder)


def expected_args(mount_point, platform, project_id=7):
    return ["mount", ":webdav:", str(mount_point),
            f"--webdav-url={platform.url}{WEBDAV}/{project_id}", "--vfs-cache-mode=full",
            "--daemon"]


def header_entry(token):
    """The header list as rclone reads it (CSV), from the entry the stand-in got."""
    return next(csv.reader([token]))


async def call(jp_fetch, body=None, **options):
    """(status, parsed reply); our own replies are checked for the house JSON form."""
    return await tarmo_call(jp_fetch, "projects", body=body, **options)


# ---- the list and the choice ------------------------------------------------------------------

@pytest.mark.parametrize(
    "records", [[], [{"id": 7, "name": "Z\u00fcrich \u2713"}, {"name": "b", "id": 8}]],
    ids=["none", "two"])
async def test_list_is_a_bare_array(jp_fetch, platform, records):
    platform.route("GET", PROJECTS, json={"projects": records})
    assert await call(jp_fetch) == (200, records)


@pytest.mark.parametrize(
    "failure, expected",
    [("unreachable", (502, {"error": "Tarmo URL is invalid."})),
     ("404", (404, {"error": '{"code": "NotFoundError.PROJECT", "message": "No."}'}))])
@pytest.mark.parametrize("method", ["GET", "POST"])
async def test_platform_failures_mount_nothing(jp_fetch, platform, tarmo_settings, dead_address,
                                               rclone, method, failure, expected):
    if failure == "unreachable":
        tarmo_settings.TARMO_API_SERVER_URL = dead_address
    else:
        for path in (PROJECTS, f"{PROJECTS}/7"):
            platform.route("GET", path, status=404,
                           json=platform_error("NotFoundError.PROJECT", "No."))
    assert await call(jp_fetch, {"project_id": 7} if method == "POST" else None) == expected
    assert tarmo_settings.TARMO_PROJECT_ID is None
    assert not rclone.calls()


@pytest.mark.parametrize(
    "body, chosen, mounted",
    [
        ({"project_id": 7}, "7", True),
        ({"project_id": 7, "mount_volumes": True}, "7", True),
        ({"project_id": 7, "mount_volumes": "false"}, "7", True),
        ({"project_id": 7.9, "mount_volumes": [0]}, "7", True),
        ({"project_id": 7, "mount_volumes": False}, "7", False),
        ({"project_id": 7, "mount_volumes": 0}, "7", False),
        ({"project_id": 7, "mount_volumes": None}, "7", False),
        ({"project_id": 7, "mount_volumes": ""}, "7", False),
        ({"project_id": 7, "mount_volumes": []}, "7", False),
        ({"project_id": 7, "mount_volumes": {}}, "7", False),
        ({"project_id": None, "mount_volumes": False}, None, False),
    ],
    ids=["default", "true", "text-false", "fraction-and-list", "false", "zero", "null", "empty-text",
         "empty-list", "empty-object", "null-project"],
)
async def test_choice_and_mount(jp_fetch, platform, tarmo_settings, rclone, mount_point, body,
                                chosen, mounted):
    assert await call(jp_fetch, body) == (200, {"success": True})
    assert tarmo_settings.TARMO_PROJECT_ID == chosen
    calls = rclone.calls()
    assert mount_point.is_dir() is mounted
    if not mounted:
        assert not calls
        return
    [started] = calls
    assert started["args"] == expected_args(mount_point, platform)
    assert header_entry(started["headers"]) == ["Authorization", f"Bearer {TOKEN}"]
    # rclone's outputs go nowhere; no descriptor of the server reaches it (or its daemon).
    descriptors = {int(fd): target for fd, target in started["descriptors"].items()}
    assert descriptors[0] == descriptors[1] == descriptors[2] == "/dev/null"
    # Above the standard three, only the one that listed them.
    assert all(target.startswith("/proc/") for fd, target in descriptors.items() if fd > 2), (
        descriptors)


@pytest.mark.parametrize(
    "body, expected",
    [({}, (400, {"message": "project_id is required in the body of the request."})),
     ({"project_id": "7"}, "host"), ({"project_id": [7]}, "host"), ("[7]", "host"),
     ("", "host")],
    ids=["no-member", "digits-text", "array", "array-body", "no-body"],
)
async def test_refused_choices_call_nothing(jp_fetch, platform, tarmo_settings, rclone, body,
                                            expected):
    code, reply = await call(jp_fetch, body)
    if expected == "host":
        assert code == 500 and "traceback" in reply
    else:
        assert (code, reply) == expected
    assert not platform.requests and not rclone.calls()
    assert tarmo_settings.TARMO_PROJECT_ID is None


# ---- the mount's outcomes ---------------------------------------------------------------------

async def test_a_failing_rclone_is_an_error_and_the_project_stays_chosen(
        jp_fetch, platform, tarmo_settings, rclone, mount_point):
    rclone.mode = "1"
    command = ["rclone"] + expected_args(mount_point, platform)
    expected = (500, {"error": f"Command '{command!r}' returned non-zero exit status 1."})
    assert await call(jp_fetch, {"project_id": 7}) == expected
    assert tarmo_settings.TARMO_PROJECT_ID == "7"
    # The same choice again repeats the choice and the mount.
    assert await call(jp_fetch, {"project_id": 7}) == expected
    assert len(platform.requests_to("GET", f"{PROJECTS}/7")) == len(rclone.calls()) == 2


@pytest.mark.parametrize(
    "tokens, webdav, sent",
    [
        ((TOKEN, "sdk-token"), True, TOKEN),
        ((None, "sdk-token"), True, "sdk-token"),
        (("", "sdk-token"), True, "sdk-token"),
        (('to,k"en "x",y', None), True, 'to,k"en "x",y'),
        ((None, None), True, None),
        (("", ""), True, None),
        ((TOKEN, None), False, None),
    ],
    ids=["token", "sdk-token", "empty-token", "comma-and-quotes", "no-token", "empty-tokens",
         "no-webdav-address"],
)
def test_what_rclone_is_given(platform, tarmo_settings, rclone, mount_point, tokens, webdav,
                              sent):
    tarmo_settings.TOKEN, tarmo_settings.TARMO_SDK_TOKEN = tokens
    tarmo_settings.TARMO_WEBDAV_URL = f"{platform.url}{WEBDAV}/7" if webdav else ""
    assert methods.mount_dataset() is None
    calls = rclone.calls()
    if sent is None:
        assert not calls and not mount_point.exists()
        return
    [started] = calls
    assert started["args"] == expected_args(mount_point, platform)
    assert header_entry(started["headers"]) == ["Authorization", f"Bearer {sent}"]
    assert not any(sent in arg for arg in started["args"])


@pytest.mark.parametrize("token", ["tok\nen-secret", "tok\ren-secret"])
def test_a_token_that_cannot_be_a_header_starts_nothing(tarmo_settings, rclone, mount_point,
                                                        token):
    tarmo_settings.TOKEN = token
    tarmo_settings.TARMO_WEBDAV_URL = "http://127.0.0.1:9/webdav"
    with pytest.raises(ValueError) as raised:
        methods.mount_dataset()
    assert "secret" not in str(raised.value)
    assert not rclone.calls()


async def test_without_rclone_the_choice_succeeds_and_the_folder_stays(
        jp_fetch, platform, tmp_path, monkeypatch, mount_point):
    empty = tmp_path / "no-programs"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    assert await call(jp_fetch, {"project_id": 7}) == (200, {"success": True})
    assert mount_point.is_dir()


@pytest.mark.parametrize("existing", ["folder", "file"])
async def test_what_sits_at_the_mount_point(jp_fetch, platform, rclone, mount_point, existing):
    mount_point.parent.mkdir(parents=True)
    if existing == "folder":
        (mount_point / "inside").mkdir(parents=True)
        assert await call(jp_fetch, {"project_id": 7}) == (200, {"success": True})
        assert len(rclone.calls()) == 1 and (mount_point / "inside").is_dir()
    else:
        mount_point.write_text("x")
        assert await call(jp_fetch, {"project_id": 7}) == (
            500, {"error": f"[Errno 17] File exists: '{mount_point}'"})
        assert not rclone.calls()


@pytest.mark.parametrize(
    "raised, expected",
    [
        (requests.exceptions.ConnectionError("refused"), (502, {"error": "Tarmo URL is invalid."})),
        (requests.exceptions.HTTPError(
            'x, response=<Response [409]>, response.text={"code": "C", "message": "busy"}'),
         (409, {"error": '{"code": "C", "message": "busy"}'})),
        (OSError("no room"), (500, {"error": "no room"})),
    ],
    ids=["connection", "platform-error", "other"],
)
async def test_mount_failures_go_through_the_error_ladder(jp_fetch, platform, tarmo_settings,
                                                          monkeypatch, raised, expected):
    def failing_mount():
        raise raised

    monkeypatch.setattr(tarmo_venture_api, "mount_dataset", failing_mount)
    assert await call(jp_fetch, {"project_id": 8}) == expected
    assert tarmo_settings.TARMO_PROJECT_ID == "8"


def test_the_mount_point_lies_under_the_home_folder_at_load(tmp_path):
    home = tmp_path / "elsewhere"
    script = textwrap.dedent("""\
        import os
        from zeb_quillo.tarmo.dataset import methods
        os.environ["HOME"] = "/moved"
        print(methods._MOUNT_POINT)
    """)
    shown = subprocess.run([sys.executable, "-c", script], env={**os.environ, "HOME": str(home)},
                           capture_output=True, text=True, check=True).stdout
    assert shown == os.path.join(str(home), "workspace", "dataset") + "\n"


@pytest.mark.slow
async def test_rclone_that_hangs_is_killed_after_30_seconds(jp_fetch, platform, rclone,
                                                            mount_point):
    rclone.mode = "hang"
    started = time.monotonic()
    assert await call(jp_fetch, {"project_id": 7}, request_timeout=90) == (
        200, {"success": True})
    waited = time.monotonic() - started
    assert 29 < waited < 60
    [hung] = rclone.calls()
    assert not os.path.exists(f"/proc/{hung['pid']}")  # killed and reaped


# ---- the real mount ---------------------------------------------------------------------------

def real_mount_unavailable():
    if os.geteuid() != 0:
        return "the FUSE mount needs the tests to run as root"
    if not os.path.exists("/dev/fuse"):
        return "there is no /dev/fuse on this machine"
    for program in ("rclone", "fusermount3"):
        if shutil.which(program) is None:
            return f"{program} is not installed (scripts/install.sh installs it)"
    return None


needs_fuse = pytest.mark.skipif(real_mount_unavailable() is not None,
                                reason=str(real_mount_unavailable()))
# A token that the plain "Name,value" header form would break apart.
REAL_TOKEN = 'real,tok"en-7f3'


def processes_naming(text):
    """Ids of the processes whose argument list holds `text`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                if text.encode() in cmdline.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


def is_mounted(path):
    with open("/proc/self/mountinfo") as mounts:
        return any(line.split()[4] == str(path) for line in mounts)


@pytest.fixture
def webdav_service(tmp_path, platform, tarmo_settings, mount_point):
    """`rclone serve webdav` on 127.0.0.1 with a folder per project, behind the double, which
    demands the bearer token before it relays a request. Everything mounted at the mount point
    and every rclone started on it is taken down afterwards."""
    served = tmp_path / "served"
    for project_id in (7, 8):
        (served / str(project_id)).mkdir(parents=True)
        (served / str(project_id) / "data.csv").write_text(f"project,{project_id}\n")
    port = free_port()
    server = subprocess.Popen(
        ["rclone", "serve", "webdav", str(served), "--addr", f"127.0.0.1:{port}",
         "--baseurl", WEBDAV], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            assert server.poll() is None and time.monotonic() < deadline, "no WebDAV service"
            time.sleep(0.05)
    platform.token = REAL_TOKEN
    tarmo_settings.TOKEN = REAL_TOKEN
    platform.forward(WEBDAV + "/", f"http://127.0.0.1:{port}")
    yield served
    for _ in range(3):
        if not is_mounted(mount_point):
            break
        subprocess.run(["fusermount3", "-u", "-z", str(mount_point)], check=False)
    for pid in processes_naming(str(mount_point)):
        os.kill(pid, signal.SIGKILL)
    server.kill()
    server.wait()


def read_through_mount(path, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return path.read_text()
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


@needs_fuse
async def test_real_mount_reads_the_project_datasets_with_the_token(jp_fetch, platform,
                                                                    webdav_service, mount_point):
    assert await call(jp_fetch, {"project_id": 7}) == (200, {"success": True})
    assert is_mounted(mount_point)
    assert read_through_mount(mount_point / "data.csv") == "project,7\n"
    relayed = [r for r in platform.requests if r.path.startswith(WEBDAV)]
    assert relayed and all(r.headers["Authorization"] == f"Bearer {REAL_TOKEN}" for r in relayed)
    assert processes_naming(str(mount_point)), "rclone's daemon runs the mount"
    assert not processes_naming(REAL_TOKEN), "the token is in an argument list"
    # The front refuses a request without the token.
    assert requests.request("PROPFIND", f"{platform.url}{WEBDAV}/7/").status_code == 401


@needs_fuse
@pytest.mark.parametrize("previous", ["running", "daemon-killed"])
async def test_real_mount_another_project_replaces_the_mount(jp_fetch, platform, webdav_service,
                                                             mount_point, previous):
    assert await call(jp_fetch, {"project_id": 7}) == (200, {"success": True})
    assert read_through_mount(mount_point / "data.csv") == "project,7\n"
    if previous == "daemon-killed":
        for pid in processes_naming(str(mount_point)):
            os.kill(pid, signal.SIGKILL)
        time.sleep(0.2)
    assert await call(jp_fetch, {"project_id": 8}) == (200, {"success": True})
    assert read_through_mount(mount_point / "data.csv") == "project,8\n"
    assert len(processes_naming(str(mount_point))) == 1


@needs_fuse
async def test_real_mount_in_use_is_not_replaced(jp_fetch, platform, tarmo_settings,
                                                 webdav_service, mount_point):
    assert await call(jp_fetch, {"project_id": 7}) == (200, {"success": True})
    with open(mount_point / "data.csv") as in_use:
        code, reply = await call(jp_fetch, {"project_id": 8})
        assert code == 500 and str(mount_point) in reply["error"]
        assert reply["error"].startswith(f"The datasets mounted at {mount_point} could not be "
                                         "unmounted")
        assert tarmo_settings.TARMO_PROJECT_ID == "8"
        assert in_use.read() == "project,7\n"
    assert await call(jp_fetch, {"project_id": 8}) == (200, {"success": True})
    assert read_through_mount(mount_point / "data.csv") == "project,8\n"
