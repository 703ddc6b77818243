"""A server stopped while a cache import writes: the import writes nothing more, so the server can
end, and what it left goes when the server next starts. The server runs in a process of its own
here, so that it can really stop."""

import json
import os
import secrets
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest

from cache_archives import description, gzip_tar, raw_member
from conftest import multipart

FILES = 200_000  # far more than the import writes in the moment a stop takes


def ustar_files(names):
    """Empty regular-file members, their headers made from one template (tarfile would take
    seconds for this many)."""
    template = bytearray(512)
    template[100:108] = b"0000644\0"
    template[108:124] = b"0000000\0" * 2
    template[124:148] = b"00000000000\0" + b"13472553000\0"
    template[156:157] = b"0"
    template[257:265] = b"ustar\x0000"
    headers = []
    for name in names:
        header = bytearray(template)
        header[:len(name)] = name.encode()
        header[148:156] = b" " * 8
        header[148:155] = b"%06o\0" % sum(header)
        headers.append(bytes(header))
    return b"".join(headers)


class Server:
    """`python -m jupyter_server` with the extension, its cache root under `workdir`."""

    def __init__(self, workdir):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        self.token = secrets.token_hex(16)
        env = {**os.environ, "ZEB_QUILLO_TEMP_DIRECTORY": str(workdir / "tmp"),
               "JUPYTER_RUNTIME_DIR": str(workdir / "runtime")}
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "jupyter_server", "--no-browser", "--allow-root",
             f"--port={self.port}", f"--IdentityProvider.token={self.token}",
             f"--ServerApp.root_dir={workdir}"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while True:
            try:
                self.call("GET", "/api/status")
                return
            except (OSError, urllib.error.URLError):
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("the server did not start")
                time.sleep(0.1)

    def call(self, method, path, body=None, headers=None):
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.port}{path}", data=body, method=method,
            headers={"Authorization": f"token {self.token}", **(headers or {})})
        with urllib.request.urlopen(request, timeout=60) as reply:
            return json.loads(reply.read() or b"null")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(60)


def staging_folders(root):
    return [n for n in os.listdir(root) if n.startswith(".pipeline-")] if root.exists() else []


def written_files(folder):
    """The files in the staging folder `folder` now; its folders may go meanwhile."""
    count = 0
    try:
        for sub in os.scandir(folder / "component-a"):
            count += len(os.listdir(sub.path))
    except FileNotFoundError:
        pass
    return count


@pytest.mark.timeout(300)
def test_a_stop_during_an_import_cancels_it_and_the_next_start_removes_what_it_left(tmp_path):
    root = tmp_path / "tmp" / "pipelines"
    names = [f"component-a/d{i // 1000}/f{i}" for i in range(FILES)]
    archive = gzip_tar(raw_member("pipeline.json", description({"a": {"code": "x=1"}})),
                       ustar_files(names))
    server = Server(tmp_path)
    try:
        kernel = server.call("POST", "/api/kernels", b"{}")["id"]
        pipeline = {"identifier": kernel, "graph": {"components": [
            {"identifier": "a", "name": "A", "code": "x=1"}]}}
        event = {"procedure": "pipeline:updated", "status": "successful", "msg": "",
                 "successful": pipeline}
        server.call("POST", f"/zeb-quillo/kernels/{kernel}", json.dumps(event).encode())
        # The kernel's pipeline stays stored until a later event prunes it; with no kernel left
        # to shut down, the stop has only the import to end.
        server.call("DELETE", f"/api/kernels/{kernel}")
        body, headers = multipart({"kernel_id": kernel}, {"cache_archive": archive})
        threading.Thread(target=lambda: _post_ignoring_the_end(server, body, headers),
                         daemon=True).start()
        deadline = time.monotonic() + 60
        while not (staging_folders(root) and written_files(root / staging_folders(root)[0])):
            assert time.monotonic() < deadline, "the import never began writing"
            time.sleep(0.01)
        (staging,) = staging_folders(root)
        server.proc.send_signal(signal.SIGTERM)
        # The most the import wrote, counted until the server has ended: an import that ran on
        # to its end would write every file first.
        most = 0
        while server.proc.poll() is None:
            assert time.monotonic() < deadline + 120, "the server did not stop"
            most = max(most, written_files(root / staging))
    finally:
        server.stop()
    assert most < FILES
    assert not (root / f"pipeline-{kernel}").exists()

    server = Server(tmp_path)
    try:
        deadline = time.monotonic() + 60
        while staging_folders(root):
            assert time.monotonic() < deadline, "what the stopped import left stayed"
            time.sleep(0.05)
    finally:
        server.stop()


def _post_ignoring_the_end(server, body, headers):
    try:
        server.call("POST", "/zeb-quillo/cache/import", body, headers)
    except (OSError, urllib.error.URLError):
        pass  # the server stops before it answers
