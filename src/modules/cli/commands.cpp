// zeb_quillo.cli.commands: the two commands of the `zeb-quillo` program. `run` runs a pipeline
// file with parameters given on the command line; `convert` converts a pipeline file between the
// notebook, product JSON and Kubeflow Pipelines YAML kinds. Both are click commands built here
// from click.Command and click.Option objects (click's decorators cannot set attributes on a
// compiled function). The pipeline work is the SDK's and the parameter parsing the command-line
// utilities'; their names are attributes of this module, looked up at each call.

#include <Python.h>

#include <string>
#include <string_view>

#include "quillo/binding/binding.hpp"
#include "quillo/native/file_names.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;
namespace qn = quillo::native;
using namespace pybind11::literals;

namespace {

constexpr const char* kDefaultEndpoint = "http://localhost:8888";
constexpr const char* kTokenVariable = "ZEB_QUILLO_CALLBACK_TOKEN";
constexpr const char* kSourceRefused =
    "Only `ipynb`, `json`, and `yaml` are supported for source file.";
constexpr const char* kTargetRefused =
    "Only `ipynb`, `json`, and `yaml` are supported for target file.";
constexpr const char* kSameKind =
    "Only conversion between `ipynb`, `json`, and `yaml` is supported.";
constexpr const char* kYamlRunFailed =
    "Failed to execute the pipeline for converting to `yaml`. Please try again";

enum class Kind { None, Notebook, Json, Yaml };

// The kind of a pipeline file, told by its path's suffix alone, letter case included.
Kind kind_of(py::handle path) {
  // surrogatepass: a path that came in through the file system's undecodable bytes still has
  // a suffix to compare (which then names no kind).
  py::object bytes = py::reinterpret_steal<py::object>(
      PyUnicode_AsEncodedString(path.ptr(), "utf-8", "surrogatepass"));
  if (!bytes) throw py::error_already_set();
  const std::string_view suffix = qn::path_suffix(py::bytes(bytes).operator std::string_view());
  if (suffix == ".ipynb") return Kind::Notebook;
  if (suffix == ".json") return Kind::Json;
  if (suffix == ".yaml" || suffix == ".yml") return Kind::Yaml;
  return Kind::None;
}

const char* loader_name(Kind kind) {
  switch (kind) {
    case Kind::Notebook:
      return "load_quillo_pipeline_from_ipynb";
    case Kind::Json:
      return "load_quillo_pipeline_from_json";
    default:
      return "load_quillo_pipeline_from_kfp";
  }
}

// Leaves only the program's path in sys.argv, so that whatever reads it later in this process
// (a component's code, say) finds no command-line arguments.
void cut_argv() {
  py::module_ sys = py::module_::import("sys");
  sys.attr("argv") = py::list(sys.attr("argv")[py::slice(0, 1, 1)]);
}

void run(py::object module, py::object file, py::object parameter, bool use_callback,
         py::object endpoint, py::object token, py::object timeout) {
  cut_argv();
  qb::require_text(file, "file");
  const Kind kind = kind_of(file);
  if (kind == Kind::None) throw py::value_error(kSourceRefused);

  py::object pipeline = module.attr(loader_name(kind))(
      "file"_a = file, "use_callback"_a = use_callback, "endpoint"_a = endpoint, "token"_a = token,
      "timeout"_a = timeout);
  py::object parsed = module.attr("parse_parameters")("params"_a = parameter);
  py::object updated = module.attr("update_parameters")(
      "parameters"_a = pipeline.attr("parameters_view"), "passed_parameters"_a = parsed);
  pipeline.attr("set_parameters")("new_parameters"_a = updated);
  py::object result = pipeline.attr("execute_all")(
      "optimize_memory"_a = false, "send_to_front"_a = !use_callback, "verbose"_a = use_callback);
  if (!py::bool_(result.attr("status"))) {
    // Through the interpreter's own exit: buffered output is flushed and exit handlers run.
    py::module_::import("sys").attr("exit")(1);
  }
}

// Runs the pipeline before it is written as YAML. Any Exception of the run becomes the one
// RuntimeError of the YAML step, with the run's error as its cause; an interruption by the user
// or a request to exit passes unchanged. A run that reports failure through its result (a
// component raised) fails the same way, its error as the cause where it carries one.
void run_for_yaml(py::object pipeline) {
  try {
    py::print("Running pipeline to convert to yaml");
    py::object result = pipeline.attr("execute_all")();
    if (py::hasattr(result, "status") && !py::bool_(result.attr("status"))) {
      py::object error = py::getattr(result, "error", py::none());
      if (PyExceptionInstance_Check(error.ptr())) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
      } else {
        PyErr_SetString(PyExc_RuntimeError, "The pipeline's execution did not succeed.");
      }
      throw py::error_already_set();
    }
    py::print("Finished pipeline execution for converting to yaml");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::raise_from(e, PyExc_RuntimeError, kYamlRunFailed);
    throw py::error_already_set();
  }
}

void convert(py::object module, py::object from_path, py::object to_path) {
  cut_argv();
  qb::require_text(from_path, "from_path");
  qb::require_text(to_path, "to_path");
  const Kind source = kind_of(from_path);
  const Kind target = kind_of(to_path);
  if (source == Kind::None) throw py::value_error(kSourceRefused);
  if (target == Kind::None) throw py::value_error(kTargetRefused);
  if (source == target) {
    PyErr_SetString(PyExc_RuntimeError, kSameKind);
    throw py::error_already_set();
  }

  py::object pipeline = module.attr(loader_name(source))("file"_a = from_path);
  switch (target) {
    case Kind::Notebook:
      pipeline.attr("convert_to_ipynb")("file"_a = to_path);
      py::print("Successfully converted to ipynb");
      break;
    case Kind::Json:
      pipeline.attr("convert_to_json")("file"_a = to_path);
      py::print("Successfully converted to Quillo json");
      break;
    default:
      run_for_yaml(pipeline);
      pipeline.attr("convert_to_kfp")("file"_a = to_path);
      py::print("Successfully converted to kfp");
      break;
  }
}

}  // namespace

PYBIND11_MODULE(commands, m) {
  qb::init_module(m);
  m.doc() = "The `run` and `convert` commands of the zeb-quillo program.";

  // The outside names the commands call, as `from ... import` would bind them.
  qb::import_into(m, "zeb_quillo.sdk.pipeline", "QuilloPipeline");
  for (const char* name : {"load_quillo_pipeline_from_ipynb", "load_quillo_pipeline_from_json",
                           "load_quillo_pipeline_from_kfp"}) {
    qb::import_into(m, "zeb_quillo.sdk.utils", name);
  }
  for (const char* name : {"parse_parameters", "update_parameters"})
    qb::import_into(m, "zeb_quillo.cli.utils", name);

  py::object click = py::module_::import("click");
  py::module_ builtins = py::module_::import("builtins");
  py::object text = builtins.attr("str");
  py::object whole_number = builtins.attr("int");
  py::object option = click.attr("Option");
  py::object command = click.attr("Command");
  py::object module = m;

  py::cpp_function run_fn(
      [module](py::object file, py::object parameter, bool use_callback, py::object endpoint,
               py::object token, py::object timeout) {
        run(module, std::move(file), std::move(parameter), use_callback, std::move(endpoint),
            std::move(token), std::move(timeout));
      },
      py::name("run"), py::arg("file"), py::arg("parameter"), py::arg("use_callback") = false,
      py::arg("endpoint") = kDefaultEndpoint, py::arg("token") = py::none(),
      py::arg("timeout") = 30);

  py::list run_options;
  run_options.append(option(py::make_tuple("--file"), "required"_a = true, "type"_a = text,
                            "help"_a = "file path to run Quillo pipeline"));
  run_options.append(
      option(py::make_tuple("--use-callback"), "is_flag"_a = true, "default"_a = false));
  run_options.append(option(py::make_tuple("--endpoint"), "type"_a = text,
                            "default"_a = kDefaultEndpoint,
                            "help"_a = "endpoint for tarmo callback"));
  // The token may also come from the environment, where other local users cannot read it.
  run_options.append(option(py::make_tuple("--token"), "type"_a = text, "default"_a = py::none(),
                            "envvar"_a = kTokenVariable, "help"_a = "endpoint for tarmo callback"));
  run_options.append(option(py::make_tuple("--timeout"), "type"_a = whole_number, "default"_a = 30,
                            "help"_a = "timeout for tarmo callback"));
  run_options.append(option(
      py::make_tuple("-p", "--parameter"), "type"_a = text, "nargs"_a = 3, "multiple"_a = true,
      "help"_a = "Parameters for the pipeline.\n"
                 "    For one parameter, three values must be entered.\n"
                 "    The order is the paramater name, type, and value.\n"
                 "\n"
                 "    Examples of parameter types are int, float, str, and bool."));
  m.attr("run") =
      command("run", "callback"_a = run_fn, "params"_a = run_options,
              "help"_a =
                  "Run the pipeline in the `ipynb` or `yaml` file with customized parameters.\n"
                  "\n"
                  "    Example: zeb-quillo run --file <FILE.format> -p a int 10");

  py::cpp_function convert_fn(
      [module](py::object from_path, py::object to_path) {
        convert(module, std::move(from_path), std::move(to_path));
      },
      py::name("convert"), py::arg("from_path"), py::arg("to_path"));

  py::list convert_options;
  convert_options.append(option(py::make_tuple("--from-path"), "required"_a = true, "type"_a = text,
                                "help"_a = "File name to be converted."));
  convert_options.append(option(py::make_tuple("--to-path"), "required"_a = true, "type"_a = text,
                                "help"_a = "File name to be saved after conversion."));
  m.attr("convert") =
      command("convert", "callback"_a = convert_fn, "params"_a = convert_options,
              "help"_a =
                  "Convert a file with the Quillo pipeline to other formats.\n"
                  "\n"
                  "    Only conversion between `ipynb`, `json`, and `yaml` is supported.");
}
