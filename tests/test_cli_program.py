"""The installed `zeb-quillo` program, run as a process of its own: real exit statuses and output,
parameters reaching the run, the callback token from the environment, and a round trip of a
pipeline file through every format, run each time with the same result."""

import json
import os
import subprocess
import sys
from pathlib import Path

import nbformat
import pytest

PROGRAM = Path(sys.executable).with_name("zeb-quillo")


def zeb_quillo(*args, cwd, env=None):
    assert PROGRAM.exists(), f"{PROGRAM} is not installed"
    # Output buffered as a user's shell would have it when piped.
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("ZEB_QUILLO_CALLBACK_TOKEN", "PYTHONUNBUFFERED")}
    environment.update(env or {})
    return subprocess.run([str(PROGRAM), *args], cwd=cwd, env=environment, capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=60)


def write_json(path, components, parameters="n = 2\n"):
    path.write_text(json.dumps({"identifier": "P", "name": "demo.ipynb", "parameters": parameters,
                                "components": components}))
    return path.name


def part(identifier, code, *parents):
    return {"component_id": identifier, "component_name": identifier.title(), "cell_code": code,
            "parents": [{"id": p} for p in parents]}


def test_help_of_the_program(tmp_path):
    shown = zeb_quillo("--help", cwd=tmp_path)
    assert shown.returncode == 0 and "run" in shown.stdout and "convert" in shown.stdout
    shown = zeb_quillo("run", "--help", cwd=tmp_path)
    assert "Example: zeb-quillo run --file <FILE.format> -p a int 10" in shown.stdout


def test_parameters_given_with_p_reach_the_run(tmp_path):
    file = write_json(tmp_path / "p.json", [
        part("show", "print(repr(n), repr(rate), repr(flag), repr(label), repr(twice))"),
    ], parameters="n = 2\nrate = 0.5\nflag = True\nlabel = 'a'\ntwice = n * 2\n")
    done = zeb_quillo("run", "--file", file, "-p", "n", "int", "21", "--parameter", "flag",
                      "bool", "false", "-p", "label", "str", "two words", cwd=tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (
        0, "21 0.5 False 'two words' 42\n", "")


def test_a_failing_component_exits_1_with_its_output_intact(tmp_path):
    marker = tmp_path / "exit-handler-ran"
    file = write_json(tmp_path / "p.json", [
        part("first", "import atexit\n"
                      f"atexit.register(lambda: open({str(marker)!r}, 'w').close())\n"
                      "print('first done', n)\n"),
        part("second", "print('second starts')\nraise RuntimeError('broken data')\n", "first"),
        part("third", "print('never')\n", "second"),
    ])
    done = zeb_quillo("run", "--file", file, cwd=tmp_path)
    assert done.returncode == 1
    # Output still buffered when the run failed is written, and exit handlers ran.
    assert done.stdout == "first done 2\nsecond starts\n"
    assert done.stderr.rstrip().endswith("RuntimeError: broken data")
    assert '"<component Second>", line 2' in done.stderr
    assert marker.exists()


@pytest.mark.parametrize(
    "args, status, last_line",
    [
        (["run", "--file", "p.IPYNB"], 1,
         "ValueError: Only `ipynb`, `json`, and `yaml` are supported for source file."),
        (["convert", "--from-path", "a.yaml", "--to-path", "b.yml"], 1,
         "RuntimeError: Only conversion between `ipynb`, `json`, and `yaml` is supported."),
        (["run", "--file", "absent.json"], 1, "FileNotFoundError: [Errno 2] No such file or "
                                              "directory: 'absent.json'"),
        (["run", "--file", "p.json", "-p", "a", "int"], 2,
         "Error: Option '-p' requires 3 arguments."),
    ],
    ids=["suffix", "same kind", "missing file", "usage"],
)
def test_refusals_exit_with_a_failure_status(tmp_path, args, status, last_line):
    done = zeb_quillo(*args, cwd=tmp_path)
    assert (done.returncode, done.stdout) == (status, "")
    assert done.stderr.splitlines()[-1] == last_line


def test_callback_token_from_the_environment_stays_out_of_sight(tmp_path, platform_double):
    platform_double.token = "t0k3n-secret"
    platform_double.route("POST", "/hooks/run", json={})
    file = write_json(tmp_path / "p.json", [part("b", "print(a)", "a"), part("a", "a = n")])
    done = zeb_quillo("run", "--file", file, "--use-callback", "--endpoint",
                      platform_double.url + "/hooks/run", "--timeout", "5", cwd=tmp_path,
                      env={"ZEB_QUILLO_CALLBACK_TOKEN": "t0k3n-secret"})
    assert done.returncode == 0 and done.stdout == "2\n"
    posted = platform_double.requests_to("POST", "/hooks/run")
    assert [(r.json["component_id"], r.json["status"]) for r in posted] == [
        ("a", "successful"), ("b", "successful")]
    assert "t0k3n-secret" not in done.stdout + done.stderr
    # Without the token the endpoint refuses: the run still succeeds and says so once.
    done = zeb_quillo("run", "--file", file, "--use-callback", "--endpoint",
                      platform_double.url + "/hooks/run", cwd=tmp_path)
    assert done.returncode == 0 and done.stdout == "2\n"
    assert done.stderr.count("the callback to") == 1


# ---- a round trip through every format ---------------------------------------------------------

NOTEBOOK_CELLS = [
    nbformat.v4.new_markdown_cell("# Churn"),
    nbformat.v4.new_code_cell("rows = 3\nscale = 1.5\n", metadata={"tags": ["parameters"]}),
    nbformat.v4.new_code_cell("data = [i * scale for i in range(rows)]\nprint('loaded', data)"),
    nbformat.v4.new_code_cell("total = sum(data)\nprint('total', total)"),
    nbformat.v4.new_code_cell("print('report', f'{total:.2f}', 'é')"),
]


def test_round_trip_notebook_json_yaml_and_back_runs_the_same(tmp_path):
    nbformat.write(nbformat.v4.new_notebook(cells=NOTEBOOK_CELLS), tmp_path / "churn.ipynb")
    steps = [("churn.ipynb", "churn.json", ["Successfully converted to Quillo json"]),
             ("churn.json", "churn.yaml", None),
             ("churn.yaml", "back.ipynb", ["Successfully converted to ipynb"]),
             ("back.ipynb", "back.json", ["Successfully converted to Quillo json"])]
    expected_run = "loaded [0.0, 2.0, 4.0, 6.0]\ntotal 12.0\nreport 12.00 é\n"
    for source, target, lines in steps:
        done = zeb_quillo("convert", "--from-path", source, "--to-path", target, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        if lines is None:  # to YAML: the pipeline runs first, with its own parameters
            lines = ["Running pipeline to convert to yaml",
                     *"loaded [0.0, 1.5, 3.0]\ntotal 4.5\nreport 4.50 é".splitlines(),
                     "Finished pipeline execution for converting to yaml",
                     "Successfully converted to kfp"]
        assert done.stdout.splitlines() == lines
    for name in ["churn.ipynb", "churn.json", "churn.yaml", "back.ipynb"]:
        done = zeb_quillo("run", "--file", name, "-p", "rows", "int", "4", "-p", "scale", "float",
                          "2", cwd=tmp_path)
        assert (done.returncode, done.stdout, done.stderr) == (0, expected_run, ""), name
    # Everything the first conversion wrote came back through YAML and the notebook.
    assert json.loads((tmp_path / "back.json").read_text()) == json.loads(
        (tmp_path / "churn.json").read_text())
    nbformat.validate(nbformat.read(tmp_path / "back.ipynb", as_version=4))
