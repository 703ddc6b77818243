"""The `run` and `convert` commands in process, through click's runner, against a recording SDK
put in place of the module's SDK and utility names."""

import sys

import click
import pytest
from click.testing import CliRunner

from zeb_quillo.cli import cli
from zeb_quillo.cli import commands

LOADERS = {
    "ipynb": "load_quillo_pipeline_from_ipynb",
    "json": "load_quillo_pipeline_from_json",
    "kfp": "load_quillo_pipeline_from_kfp",
}
SOURCE_REFUSED = "Only `ipynb`, `json`, and `yaml` are supported for source file."
TARGET_REFUSED = "Only `ipynb`, `json`, and `yaml` are supported for target file."
SAME_KIND = "Only conversion between `ipynb`, `json`, and `yaml` is supported."
YAML_FAILED = "Failed to execute the pipeline for converting to `yaml`. Please try again"
DEFAULT_ENDPOINT = "http://localhost:8888"


class RecordingPipeline:
    """Records every call; `execute_all` answers what the test sets."""

    parameters_view = {"a": 0, "b": 0.0}

    def __init__(self, calls, status=True, raises=None, result=None):
        self.calls, self.status, self.raises, self.result = calls, status, raises, result

    def set_parameters(self, **kwargs):
        self.calls.append(("set_parameters", kwargs))

    def execute_all(self, **kwargs):
        self.calls.append(("execute_all", kwargs))
        if self.raises is not None:
            raise self.raises
        if self.result is not None:
            return self.result
        return type("Result", (), {"status": self.status})()

    def __getattr__(self, name):
        if not name.startswith("convert_to_"):
            raise AttributeError(name)
        return lambda **kwargs: self.calls.append((name, kwargs))


class SDK:
    def __init__(self, monkeypatch):
        self.calls = []
        self.pipeline = RecordingPipeline(self.calls)
        for kind, name in LOADERS.items():
            monkeypatch.setattr(commands, name, self._loader(name))
        monkeypatch.setattr(commands, "parse_parameters", self._recorder(
            "parse_parameters", lambda params: {"parsed": list(params)}))
        monkeypatch.setattr(commands, "update_parameters", self._recorder(
            "update_parameters", lambda parameters, passed_parameters: {"updated": True}))

    def _loader(self, name):
        def load(**kwargs):
            self.calls.append((name, kwargs))
            return self.pipeline
        return load

    def _recorder(self, name, answer):
        def call(**kwargs):
            self.calls.append((name, kwargs))
            return answer(**kwargs)
        return call

    def names(self):
        return [name for name, _ in self.calls]

    def kwargs(self, name):
        return next(kwargs for called, kwargs in self.calls if called == name)


@pytest.fixture
def sdk(monkeypatch):
    monkeypatch.setattr(sys, "argv", ["/usr/bin/zeb-quillo", "run", "--file", "p.json"])
    monkeypatch.delenv("ZEB_QUILLO_CALLBACK_TOKEN", raising=False)
    return SDK(monkeypatch)


def invoke(*args, **kwargs):
    return CliRunner().invoke(cli, list(args), **kwargs)


# ---- the commands as click objects -------------------------------------------------------------


def test_commands_and_their_options():
    assert (commands.run.name, commands.convert.name) == ("run", "convert")
    assert isinstance(commands.run, click.Command) and sorted(cli.commands) == ["convert", "run"]
    options = {p.name: p for p in commands.run.params}
    assert [(p.name, p.opts, p.required) for p in commands.run.params] == [
        ("file", ["--file"], True),
        ("use_callback", ["--use-callback"], False),
        ("endpoint", ["--endpoint"], False),
        ("token", ["--token"], False),
        ("timeout", ["--timeout"], False),
        ("parameter", ["-p", "--parameter"], False),
    ]
    assert [options[name].default for name in ["use_callback", "endpoint", "token", "timeout"]] \
        == [False, DEFAULT_ENDPOINT, None, 30]
    assert options["use_callback"].is_flag and options["use_callback"].help is None
    assert options["token"].help == options["endpoint"].help == "endpoint for tarmo callback"
    assert (options["parameter"].nargs, options["parameter"].multiple) == (3, True)
    assert commands.run.help == (
        "Run the pipeline in the `ipynb` or `yaml` file with customized parameters.\n\n"
        "    Example: zeb-quillo run --file <FILE.format> -p a int 10")
    assert [(p.name, p.opts, p.required, p.help) for p in commands.convert.params] == [
        ("from_path", ["--from-path"], True, "File name to be converted."),
        ("to_path", ["--to-path"], True, "File name to be saved after conversion."),
    ]


def test_help_lists_the_options_in_order_with_their_texts():
    shown = invoke("run", "--help").output
    lines = [line.strip() for line in shown.splitlines()]
    assert "Example: zeb-quillo run --file <FILE.format> -p a int 10" in lines
    options = [line.split()[0].rstrip(",") for line in lines if line.startswith("-")]
    assert options == ["--file", "--use-callback", "--endpoint", "--token", "--timeout", "-p",
                       "--help"]
    assert "--use-callback" in lines  # alone on its line: no help text
    assert shown.count("endpoint for tarmo callback") == 2
    flat = " ".join(shown.split())
    for text in ["file path to run Quillo pipeline", "timeout for tarmo callback",
                 "Parameters for the pipeline. For one parameter, three values must be entered. "
                 "The order is the paramater name, type, and value.",
                 "Examples of parameter types are int, float, str, and bool."]:
        assert text in flat
    shown = " ".join(invoke("convert", "--help").output.split())
    assert "Only conversion between `ipynb`, `json`, and `yaml` is supported." in shown


# ---- run ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "file, loader",
    [
        ("p.ipynb", "ipynb"), ("p.json", "json"), ("p.yaml", "kfp"), ("p.yml", "kfp"),
        ("dir.json/p.tar.yaml", "kfp"), ("..yml", "kfp"), ("p.json/.", "json"),
        ("données.ipynb", "ipynb"),
        ("p.YAML", None), ("p.IPYNB", None), ("p.Json", None), ("p", None), (".yaml", None),
        ("p.", None), ("p.txt", None), ("p.yaml.txt", None), ("dir.yaml/p", None), ("", None),
        ("\udcff.json", "json"), ("p.\udcff", None),
    ],
)
def test_run_chooses_the_loader_by_suffix(sdk, file, loader):
    result = invoke("run", "--file", file)
    if loader is None:
        assert isinstance(result.exception, ValueError)
        assert str(result.exception) == SOURCE_REFUSED
        assert sdk.calls == [] and result.output == ""
    else:
        assert result.exit_code == 0, result.output
        assert sdk.names()[0] == LOADERS[loader]
        assert sdk.kwargs(LOADERS[loader])["file"] == file


@pytest.mark.parametrize(
    "args, env, loaded, executed",
    [
        ([], {}, dict(use_callback=False, endpoint=DEFAULT_ENDPOINT, token=None, timeout=30),
         dict(optimize_memory=False, send_to_front=True, verbose=False)),
        (["--use-callback", "--endpoint", "https://tarmo.example/cb", "--token", "T0k",
          "--timeout", "5"], {},
         dict(use_callback=True, endpoint="https://tarmo.example/cb", token="T0k", timeout=5),
         dict(optimize_memory=False, send_to_front=False, verbose=True)),
        (["--use-callback"], {"ZEB_QUILLO_CALLBACK_TOKEN": "from-env"},
         dict(use_callback=True, endpoint=DEFAULT_ENDPOINT, token="from-env", timeout=30),
         dict(optimize_memory=False, send_to_front=False, verbose=True)),
        (["--token", "given"], {"ZEB_QUILLO_CALLBACK_TOKEN": "from-env"},
         dict(use_callback=False, endpoint=DEFAULT_ENDPOINT, token="given", timeout=30),
         dict(optimize_memory=False, send_to_front=True, verbose=False)),
    ],
    ids=["defaults", "callback options", "token from the environment", "option over environment"],
)
def test_run_passes_the_options_on(sdk, args, env, loaded, executed):
    result = invoke("run", "--file", "p.json", *args, env=env)
    assert result.exit_code == 0 and result.output == ""
    assert sdk.names() == [LOADERS["json"], "parse_parameters", "update_parameters",
                           "set_parameters", "execute_all"]
    assert sdk.kwargs(LOADERS["json"]) == {"file": "p.json", **loaded}
    assert sdk.kwargs("execute_all") == executed


@pytest.mark.parametrize(
    "args, params",
    [
        ([], ()),
        (["-p", "a", "int", "1", "--parameter", "b", "float", "3.3"],
         (("a", "int", "1"), ("b", "float", "3.3"))),
        (["-p", "b", "str", "two words", "-p", "a", "bool", "-1"],
         (("b", "str", "two words"), ("a", "bool", "-1"))),
    ],
    ids=["none", "two in order", "blanks and a dash"],
)
def test_run_hands_the_parameters_on(sdk, args, params):
    assert invoke("run", "--file", "p.ipynb", *args).exit_code == 0
    assert sdk.kwargs("parse_parameters") == {"params": params}
    assert sdk.kwargs("update_parameters") == {
        "parameters": RecordingPipeline.parameters_view,
        "passed_parameters": {"parsed": list(params)}}
    assert sdk.kwargs("set_parameters") == {"new_parameters": {"updated": True}}


@pytest.mark.parametrize("status, code", [(True, 0), (1, 0), (False, 1), (0, 1), (None, 1)])
def test_run_exit_status_follows_the_result(sdk, status, code):
    sdk.pipeline.status = status
    result = invoke("run", "--file", "p.yml")
    assert (result.exit_code, result.output) == (code, "")
    assert result.exception is None or isinstance(result.exception, SystemExit)


@pytest.mark.parametrize(
    "args, params",
    [
        (["run", "--file", "p.json", "-p", "a", "1"], "-p"),
        (["run"], "--file"),
        (["run", "--file", "p.json", "--timeout", "soon"], "--timeout"),
        (["convert", "--from-path", "a.json"], "--to-path"),
        (["convert", "--to-path", "a.json"], "--from-path"),
    ],
)
def test_usage_errors_stop_before_the_command(sdk, args, params):
    result = invoke(*args)
    assert result.exit_code == 2 and params in result.output
    assert sdk.calls == [] and sys.argv[1:] != []  # the command itself did not run


@pytest.mark.parametrize("args", [["run", "--file", "p.ipynb"], ["run", "--file", "p.txt"],
                                  ["convert", "--from-path", "a.json", "--to-path", "b.ipynb"],
                                  ["convert", "--from-path", "a.json", "--to-path", "b.json"]])
def test_commands_cut_the_argument_list_to_the_program(sdk, args):
    invoke(*args)
    assert sys.argv == ["/usr/bin/zeb-quillo"]


def test_errors_of_the_sdk_pass_out_unchanged(sdk, monkeypatch):
    def refuse(**kwargs):
        raise ValueError("The pipeline defines no parameter named 'zz' (its parameters: a).")

    monkeypatch.setattr(commands, "update_parameters", refuse)
    result = invoke("run", "--file", "p.json", "-p", "zz", "int", "1")
    assert isinstance(result.exception, ValueError) and "'zz'" in str(result.exception)
    assert result.exit_code == 1 and "execute_all" not in sdk.names()


# ---- convert -----------------------------------------------------------------------------------

KIND = {".ipynb": "ipynb", ".json": "json", ".yaml": "yaml", ".yml": "yaml"}
LOADER_OF = {"ipynb": LOADERS["ipynb"], "json": LOADERS["json"], "yaml": LOADERS["kfp"]}
YAML_LINES = ["Running pipeline to convert to yaml",
              "Finished pipeline execution for converting to yaml",
              "Successfully converted to kfp"]
ACTION = {"ipynb": ("convert_to_ipynb", ["Successfully converted to ipynb"]),
          "json": ("convert_to_json", ["Successfully converted to Quillo json"]),
          "yaml": ("convert_to_kfp", YAML_LINES)}


@pytest.mark.parametrize("source", sorted(KIND))
@pytest.mark.parametrize("target", sorted(KIND))
def test_conversion_matrix(sdk, source, target):
    result = invoke("convert", "--from-path", "in/a" + source, "--to-path", "out/b" + target)
    if KIND[source] == KIND[target]:
        assert isinstance(result.exception, RuntimeError)
        assert str(result.exception) == SAME_KIND
        assert sdk.calls == [] and result.output == ""
        return
    assert result.exit_code == 0, result.output
    action, lines = ACTION[KIND[target]]
    expected = [(LOADER_OF[KIND[source]], {"file": "in/a" + source})]
    if KIND[target] == "yaml":  # the pipeline runs before it is written as YAML
        expected.append(("execute_all", {}))
    expected.append((action, {"file": "out/b" + target}))
    assert sdk.calls == expected
    assert result.output.splitlines() == lines


@pytest.mark.parametrize(
    "source, target, message",
    [
        ("a.txt", "b.json", SOURCE_REFUSED),
        ("a.ipynb", "b.txt", TARGET_REFUSED),
        ("a.txt", "b.doc", SOURCE_REFUSED),
        ("a.JSON", "b.ipynb", SOURCE_REFUSED),
        ("a.json", "b.Yml", TARGET_REFUSED),
        ("a.json", "yaml", TARGET_REFUSED),
        ("a.json", "", TARGET_REFUSED),
    ],
)
def test_convert_refuses_unknown_suffixes_before_loading(sdk, source, target, message):
    result = invoke("convert", "--from-path", source, "--to-path", target)
    assert isinstance(result.exception, ValueError) and str(result.exception) == message
    assert sdk.calls == [] and result.output == ""


class Interrupted(Exception):
    pass


@pytest.mark.parametrize(
    "failure",
    [ZeroDivisionError("division by zero"), Interrupted("stop"), "status"],
    ids=["raised", "own exception type", "result reports failure"],
)
def test_yaml_step_failure_stops_before_writing(sdk, failure):
    if failure == "status":
        cause = KeyError("component 'b'")
        sdk.pipeline.result = type("Result", (), {"status": False, "error": cause})()
    else:
        cause = sdk.pipeline.raises = failure
    result = invoke("convert", "--from-path", "a.ipynb", "--to-path", "b.yaml")
    assert isinstance(result.exception, RuntimeError)
    assert str(result.exception) == YAML_FAILED
    assert result.exception.__cause__ is cause
    assert result.output.splitlines() == ["Running pipeline to convert to yaml"]
    assert "convert_to_kfp" not in sdk.names()


def test_yaml_step_failure_without_an_error_of_its_own(sdk):
    sdk.pipeline.result = type("Result", (), {"status": False})()
    result = invoke("convert", "--from-path", "a.json", "--to-path", "b.yml")
    assert str(result.exception) == YAML_FAILED
    assert isinstance(result.exception.__cause__, RuntimeError)
    assert "convert_to_kfp" not in sdk.names()


@pytest.mark.parametrize("interruption", [KeyboardInterrupt, SystemExit])
def test_yaml_step_lets_interruptions_through(sdk, interruption):
    sdk.pipeline.raises = interruption()
    with pytest.raises(interruption):
        commands.convert.callback(from_path="a.ipynb", to_path="b.yaml")
    assert "convert_to_kfp" not in sdk.names()


def test_conversion_errors_outside_the_yaml_step_pass_unchanged(sdk, monkeypatch):
    def missing(**kwargs):
        raise FileNotFoundError(2, "No such file or directory", kwargs["file"])

    monkeypatch.setattr(commands, LOADERS["kfp"], missing)
    result = invoke("convert", "--from-path", "gone.yml", "--to-path", "b.json")
    assert isinstance(result.exception, FileNotFoundError) and result.output == ""


def test_command_functions_take_keywords_with_their_defaults(sdk):
    assert commands.run.callback(file="p.json", parameter=()) is None
    assert sdk.kwargs(LOADERS["json"]) == dict(file="p.json", use_callback=False,
                                               endpoint=DEFAULT_ENDPOINT, token=None, timeout=30)
    with pytest.raises(TypeError, match="file must be str, not int"):
        commands.run.callback(file=5, parameter=())
