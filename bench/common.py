"""What the benchmarks share: a free loopback port, a Jupyter Server with the extension (and any
plain-Python renditions in bench/ as extensions beside it) started in a process of its own, and a
process's resident memory as Linux reports it."""

import collections
import os
import secrets
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, seconds=30):
    """Waits until something accepts connections on 127.0.0.1:port."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def proc_status(pid="self"):
    """The fields of /proc/PID/status, each name to the first word of its value ("" where it has
    none): "VmRSS" is the resident memory now and "VmHWM" its peak, both in KiB; "Threads" the
    number of threads."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            words = value.split()
            fields[key] = words[0] if words else ""
    return fields


def reset_peak(pid="self"):
    """Starts the process's peak resident memory (VmHWM) again from its resident memory now."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


class JupyterServer:
    """A Jupyter Server on 127.0.0.1 with the extension and the named extensions of bench/, in its
    own process, behind a token of its own. Its cache root and runtime folder lie in `workdir`;
    its root folder is `root` (default `workdir`). `env` adds environment entries, `args` command
    line options. A subclass reads each line of the server's log in `log_line` (set what it fills
    before calling this constructor: the log is read from the start)."""

    def __init__(self, workdir, extensions=(), root=None, env=None, args=()):
        self.port, self.token = free_port(), secrets.token_hex(16)
        env = {**os.environ, "ZEB_QUILLO_TEMP_DIRECTORY": os.path.join(workdir, "tmp"),
               "JUPYTER_RUNTIME_DIR": os.path.join(workdir, "runtime"),
               "PYTHONPATH": os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])),
               **(env or {})}
        enabled = {"zeb_quillo": True, **{name: True for name in extensions}}
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "jupyter_server", "--no-browser", "--allow-root",
             f"--port={self.port}", f"--IdentityProvider.token={self.token}",
             f"--ServerApp.root_dir={root or workdir}",
             f"--ServerApp.jpserver_extensions={enabled!r}", *args],
            env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
        self.ready = threading.Event()
        self._last_lines = collections.deque(maxlen=20)
        threading.Thread(target=self._read_log, daemon=True).start()
        if not self.ready.wait(60):
            self.stop()
            raise RuntimeError("server did not start: " + "".join(self._last_lines))
        # The start-up message can come before the socket accepts connections.
        wait_for_port(self.port)

    def _read_log(self):
        for line in self.proc.stderr:
            self._last_lines.append(line)
            if "is running at" in line:
                self.ready.set()
            self.log_line(line)

    def log_line(self, line):
        """One line of the server's log, as it comes."""

    def url(self, path, scheme="http"):
        return f"{scheme}://127.0.0.1:{self.port}/{path}"

    @property
    def headers(self):
        return {"Authorization": f"token {self.token}"}

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)
