"""Host facts: operating system, architecture, Python version and the install type."""

import platform
import sys

import pytest

from zeb_quillo.common import host_probe
from zeb_quillo.common.host_probe import SystemInfo


@pytest.fixture
def host(monkeypatch):
    """Makes the next SystemInfo see the given system name, machine and interpreter path."""

    def pretend(system="Linux", executable="/usr/bin/python3", machine="x86_64"):
        monkeypatch.setattr(platform, "system", lambda: system)
        monkeypatch.setattr(platform, "machine", lambda: machine)
        monkeypatch.setattr(sys, "executable", executable)
        return SystemInfo()

    return pretend


MAC_OLD = "/Applications/Quillo.app/Contents/Resources/zeb-quillo-venv/bin/python"
MAC_NEW = "/Users/jane/Library/Quillo/miniconda3/bin/python"
WIN_OLD = r"C:\Quillo\resources\zeb-quillo-venv\Scripts\python.exe"
WIN_NEW = r"C:\Users\jane\AppData\Roaming\Quillo\miniconda3\python.exe"
LINUX_OLD = "/opt/Quillo/resources/zeb-quillo-venv/bin/python"
LINUX_NEW = "/home/jane/.config/Quillo/miniconda3/bin/python"


@pytest.mark.parametrize("system, executable, expected", [
    # Every kind of desktop interpreter.
    ("Darwin", MAC_OLD, "desktop"),
    ("Darwin", "/Users/Jane_01/Applications/Quillo.app/Contents/Resources/zeb-quillo-venv/bin/python", "desktop"),
    ("Darwin", MAC_NEW, "desktop"),
    ("Windows", WIN_OLD, "desktop"),
    ("Windows", r"D:\Users\Jane_01\Quillo\resources\zeb-quillo-venv\Scripts\python.exe", "desktop"),
    ("Windows", WIN_NEW, "desktop"),
    ("Linux", LINUX_OLD, "desktop"),
    ("Linux", LINUX_NEW, "desktop"),
    # User names: only ASCII letters, digits and the underscore.
    ("Linux", "/home/jane-doe/.config/Quillo/miniconda3/bin/python", "whl"),
    ("Darwin", "/Users/jane.doe/Library/Quillo/miniconda3/bin/python", "whl"),
    ("Windows", r"C:\Users\jane doe\AppData\Roaming\Quillo\miniconda3\python.exe", "whl"),
    ("Windows", r"C:\Users\jöns\Quillo\resources\zeb-quillo-venv\Scripts\python.exe", "whl"),
    ("Darwin", "/Users/jöns/Applications/Quillo.app/Contents/Resources/zeb-quillo-venv/bin/python", "whl"),
    ("Linux", "/home//.config/Quillo/miniconda3/bin/python", "whl"),
    # The drive letter is upper case.
    ("Windows", r"c:\Quillo\resources\zeb-quillo-venv\Scripts\python.exe", "whl"),
    ("Windows", r"c:\Users\jane\AppData\Roaming\Quillo\miniconda3\python.exe", "whl"),
    # The executable's name exactly: no other name, version suffix or letter case.
    ("Linux", "/opt/Quillo/resources/zeb-quillo-venv/bin/python3", "whl"),
    ("Linux", "/home/jane/.config/Quillo/miniconda3/bin/python3.11", "whl"),
    ("Darwin", "/Users/jane/Library/Quillo/miniconda3/bin/Python", "whl"),
    ("Windows", r"C:\Quillo\resources\zeb-quillo-venv\Scripts\pythonw.exe", "whl"),
    ("Windows", r"C:\Users\jane\AppData\Roaming\Quillo\miniconda3\python.EXE", "whl"),
    ("Linux", "/opt/quillo/resources/zeb-quillo-venv/bin/python", "whl"),
    # An escaped point is a point, not any character.
    ("Windows", r"C:\Users\jane\AppData\Roaming\Quillo\miniconda3\python_exe", "whl"),
    ("Darwin", "/Applications/Quillo_app/Contents/Resources/zeb-quillo-venv/bin/python", "whl"),
    ("Linux", "/home/jane/_config/Quillo/miniconda3/bin/python", "whl"),
    # The whole path: no extra text before or after.
    ("Linux", "/mnt" + LINUX_OLD, "whl"),
    ("Linux", LINUX_NEW + "\n", "whl"),
    ("Darwin", MAC_NEW + "/", "whl"),
    ("Darwin", "/Volumes/x" + MAC_OLD, "whl"),
    ("Windows", "X" + WIN_OLD, "whl"),
    ("Windows", WIN_NEW + " ", "whl"),
    # A path of another operating system.
    ("Linux", MAC_NEW, "whl"),
    ("Linux", WIN_OLD, "whl"),
    ("Darwin", LINUX_OLD, "whl"),
    ("Windows", MAC_OLD, "whl"),
    ("Windows", LINUX_NEW, "whl"),
    # Systems without desktop builds never test the path.
    ("FreeBSD", LINUX_OLD, "whl"),
    ("Java", WIN_OLD, "whl"),
    ("", MAC_OLD, "whl"),
    # An interpreter that cannot tell its path.
    ("Linux", "", "whl"),
    ("Linux", None, "whl"),
])
def test_install_type_from_interpreter_path(host, system, executable, expected):
    assert host(system=system, executable=executable).product_type == expected


@pytest.mark.parametrize("system, expected", [
    ("Darwin", "mac"),
    ("Windows", "windows"),
    ("Linux", "linux"),
    ("FreeBSD", "freebsd"),
    ("DARWIN", "mac"),
])
def test_operating_system_name(host, system, expected):
    assert host(system=system).os == expected


@pytest.mark.parametrize("machine, expected", [
    ("AMD64", "x86_64"),
    ("amd64", "amd64"),
    ("x86_64", "x86_64"),
    ("arm64", "arm64"),
    ("AMD64 ", "AMD64 "),
])
def test_architecture(host, machine, expected):
    assert host(machine=machine).arch == expected


@pytest.mark.parametrize("version_info, expected", [
    ((3, 11, 4, "final", 0), "3.11"),
    ((3, 10, 0, "final", 0), "3.10"),
    ((4, 0, 12, "alpha", 1), "4.0"),
])
def test_python_version_is_major_and_minor(host, monkeypatch, version_info, expected):
    monkeypatch.setattr(sys, "version_info", version_info)
    assert host().py_version == expected


def test_facts_are_asked_anew_and_kept_per_instance(host):
    first = host(system="Linux", executable=LINUX_OLD, machine="AMD64")
    second = host(system="Darwin", executable=MAC_NEW, machine="arm64")
    assert (first.os, first.arch, first.product_type) == ("linux", "x86_64", "desktop")
    assert (second.os, second.arch, second.product_type) == ("mac", "arm64", "desktop")
    assert (first._os, first._arch, first._product_type) == ("linux", "x86_64", "desktop")
    for name in ("os", "arch", "py_version", "product_type", "_os"):
        with pytest.raises(AttributeError):
            setattr(first, name, "other")


def test_iteration_gives_four_pairs_in_order_every_time(host):
    info = host(system="Windows", executable=WIN_NEW, machine="AMD64")
    expected = [("os", "windows"), ("arch", "x86_64"),
                ("py_version", f"{sys.version_info[0]}.{sys.version_info[1]}"),
                ("product_type", "desktop")]
    assert list(info) == expected
    assert list(info) == expected
    assert list(dict(info).items()) == expected


def test_a_failing_system_query_reaches_the_caller(monkeypatch):
    def broken():
        raise OSError("uname failed")

    monkeypatch.setattr(platform, "machine", broken)
    with pytest.raises(OSError, match="uname failed"):
        SystemInfo()


def test_pattern_constants():
    constants = {k: v for k, v in vars(host_probe).items() if k.startswith("REGEX_")}
    assert list(constants.items()) == [
        ("REGEX_MAC_EXECUTABLE_OLD",
         r"(/Users/[a-zA-Z0-9_]+)?/Applications/Quillo\.app/Contents/Resources/zeb-quillo-venv/bin/python"),
        ("REGEX_MAC_EXECUTABLE_NEW", r"/Users/[a-zA-Z0-9_]+/Library/Quillo/miniconda3/bin/python"),
        ("REGEX_WIN_EXECUTABLE_OLD",
         r"[A-Z]:\\(Users\\[a-zA-Z0-9_]+\\)?Quillo\\resources\\zeb-quillo-venv\\Scripts\\python\.exe"),
        ("REGEX_WIN_EXECUTABLE_NEW",
         r"[A-Z]:\\Users\\[a-zA-Z0-9_]+\\AppData\\Roaming\\Quillo\\miniconda3\\python\.exe"),
        ("REGEX_LINUX_EXECUTABLE_OLD", r"/opt/Quillo/resources/zeb-quillo-venv/bin/python"),
        ("REGEX_LINUX_EXECUTABLE_NEW", r"/home/[a-zA-Z0-9_]+/\.config/Quillo/miniconda3/bin/python"),
    ]
    assert SystemInfo.__doc__ == "Information of computer such as Python version, OS, architecture."
