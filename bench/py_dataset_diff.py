"""A plain-Python rendition of the all-datasets change list, for the benchmark only: the same
folders, the same rsync commands, one thread per dataset with subprocess.run, and rsync's output
read with str.split. Loaded into the benchmark's server as an extension of its own; served at
/bench/py-dataset-diff.
"""

import json
import os
import subprocess
import threading

import tornado.web
from jupyter_server.base.handlers import APIHandler
from jupyter_server.utils import url_path_join


def rsync_cmd(base_path, name):
    source = os.path.join(base_path, "dataset-staged", name) + os.sep
    stored = os.path.join(base_path, "dataset", name)
    destination = stored + os.sep
    if os.path.lexists(os.path.join(stored, "latest")):
        destination += "/latest/"
    elif os.path.lexists(os.path.join(stored, "v1")):
        destination += "/v1/"
    return ["rsync", "-aui", "--dry-run", "--delete", "--exclude=.zeb-quillo-logs",
            "--exclude=.ipynb_checkpoints", source, destination]


def current_version(dataset_path, name):
    numbers = [int(n[1:]) for n in os.listdir(os.path.join(dataset_path, name))
               if n.startswith("v") and n[1:].isascii() and n[1:].isdigit()]
    return max(numbers, default=0)


def parse_file_changes(text):
    changes = []
    for line in text.rstrip("\n").split("\n"):
        fields = line.split()
        if not fields or fields[0].startswith("."):
            continue
        status = fields[0]
        if status.startswith("*del"):
            kind = "deleted"
        elif status[2] == "+":
            kind = "added"
        else:
            kind = "edited"
        changes.append({"path": " ".join(fields[1:]), "status": kind})
    return changes


def run_rsync(cmd, results, key, lock):
    done = subprocess.run(cmd, capture_output=True)
    if done.returncode == 0:
        outcome = (True, done.stdout.decode("utf-8"))
    else:
        outcome = (False, done.stderr.decode("utf-8"))
    with lock:
        results[key] = outcome


def change_lists(base_path):
    dataset_path = os.path.join(base_path, "dataset")
    names = [n for n in os.listdir(dataset_path)
             if os.path.isdir(os.path.join(dataset_path, n)) and not n.startswith(".")]
    commands = {n: rsync_cmd(base_path, n) for n in names}
    versions = {n: current_version(dataset_path, n) for n in names}
    results, lock, workers = {}, threading.Lock(), []
    for name in names:
        worker = threading.Thread(target=run_rsync, args=(commands[name], results, name, lock))
        worker.start()
        workers.append(worker)
    for worker in workers:
        worker.join()
    reply, datasets, status = {}, [], 200
    for name, (ok, text) in results.items():
        if not ok:
            status, reply["message"] = 500, text
            break
        datasets.append({"dataset_name": name, "current_version": versions[name],
                         "changes": parse_file_changes(text)})
    reply["datasets"] = datasets
    return status, reply


class PyDataSetDiffHandler(APIHandler):
    @tornado.web.authenticated
    def get(self):
        status, reply = change_lists(self.settings["py_dataset_diff_root"])
        text = json.dumps(reply)
        self.set_header("Content-Type", "application/json")
        self.set_header("Content-Length", len(text))
        self.set_status(status)
        self.finish(text)


def _jupyter_server_extension_points():
    return [{"module": "py_dataset_diff"}]


def _load_jupyter_server_extension(serverapp):
    settings = serverapp.web_app.settings
    settings["py_dataset_diff_root"] = serverapp.root_dir
    serverapp.web_app.add_handlers(
        ".*$", [(url_path_join(settings["base_url"], "bench/py-dataset-diff"),
                 PyDataSetDiffHandler)])
