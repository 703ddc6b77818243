"""Tests of the fixed system paths "/tarmo/secret.env" and "/etc/quillo/migration".

They create and delete those paths for real, so they run only inside the private copy-on-write
overlay of the root that scripts/root_overlay.sh makes (scripts/test.sh starts a second pytest
pass there when it runs as root); everywhere else they skip. Before a test touches a fixed path it
checks that it is inside that overlay: the token of QUILLO_ROOT_OVERLAY must match the overlay's
own marker file, and the root must be an overlay mount.
"""

import os
import shutil

import pytest

MARKER = "/.quillo-root-overlay"
FIXED_FOLDERS = ("/tarmo", "/etc/quillo")
SKIP_REASON = (
    "needs the private copy-on-write overlay of the root that scripts/test.sh starts when run as "
    "root (scripts/root_overlay.sh); /tarmo/secret.env and /etc/quillo/migration are never "
    "written on the machine's own root"
)


def root_file_system_type():
    """The file-system type of the mount at "/" as this process sees it."""
    fstype = None
    with open("/proc/self/mountinfo", encoding="utf-8") as mounts:
        for line in mounts:
            fields = line.split()
            separator = fields.index("-")
            if fields[4] == "/":
                fstype = fields[separator + 1]  # the last mount at "/" is the one in effect
    return fstype


def inside_root_overlay():
    token = os.environ.get("QUILLO_ROOT_OVERLAY")
    if not token:
        return False
    try:
        with open(MARKER, encoding="utf-8") as marker:
            if marker.read().strip() != token:
                return False
        return root_file_system_type() == "overlay"
    except OSError:
        return False


def clear_fixed_folders():
    for folder in FIXED_FOLDERS:
        if os.path.islink(folder) or os.path.isfile(folder):
            os.unlink(folder)
        elif os.path.isdir(folder):
            shutil.rmtree(folder)


@pytest.fixture(autouse=True)
def root_overlay():
    """Skips outside the overlay; inside, each test starts and ends without the fixed folders."""
    if not inside_root_overlay():
        pytest.skip(SKIP_REASON)
    clear_fixed_folders()
    yield
    clear_fixed_folders()


@pytest.fixture
def write_env():
    """Writes the platform environment file /tarmo/secret.env (bytes or text)."""

    def write(content):
        os.makedirs("/tarmo", exist_ok=True)
        data = content if isinstance(content, bytes) else content.encode("utf-8")
        with open("/tarmo/secret.env", "wb") as env:
            env.write(data)

    return write
