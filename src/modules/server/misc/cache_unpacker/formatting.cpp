// The code formatting process of the cache import (formatting.hpp).
//
// The server hands the process its job on standard input: the pickled tuple of the two formatters
// (pickled by reference, so a replaced module attribute is what the process imports and calls)
// and the list of (archived code, current code) pairs. The process answers on standard output
// with one line per pair, in order: "=" where both normalise to the same text, "!" where they do
// not; then "." once every pair is answered. It stops instead after "E" followed by the JSON text
// of a formatter's error, or after "M" where it ran out of memory. Without "." (or "E", or "M")
// the process did not finish its work: cut short by its deadline, or failed.

#include "formatting.hpp"

#include <Python.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

#include "quillo/binding/binding.hpp"
#include "quillo/native/errors.hpp"
#include "quillo/native/files.hpp"
#include "quillo/native/process.hpp"
#include "quillo/native/removal.hpp"

namespace quillo::modules::unpacker {

namespace qb = quillo::binding;
namespace qn = quillo::native;

// The formatting process: the server's interpreter, given the server's module search path as JSON
// (argv[1], read as data, never as code) in place of its own, which would put the current folder
// first; argv[2] is the server's process id.
const char* const kFormatProgram =
    "import sys, json\n"
    "sys.path[:] = json.loads(sys.argv[1])\n"
    "from zeb_quillo.server.misc.cache_unpacker import _format_cells\n"
    "_format_cells(int(sys.argv[2]))\n";

namespace {

// The address space that the formatting process may take. Past it the formatters meet
// MemoryError, which ends the formatting as the time limit does.
constexpr rlim_t kFormatMemoryLimit = rlim_t{2} << 30;

// The wording of an exception, never failing itself.
std::string wording_of(py::error_already_set& e) {
  try {
    return std::string(qb::utf8_view(qb::error_text(e)));
  } catch (...) {
    return std::string(Py_TYPE(e.value().ptr())->tp_name);
  }
}

void write_line(int fd, const std::string& line) {
  try {
    qn::write_all(fd, line.data(), line.size(), "the formatting answers");
  } catch (const qn::OsError&) {
    // The server has gone: nobody reads the answers.
  }
}

std::chrono::milliseconds format_time_limit(py::handle module) {
  const double seconds = py::float_(module.attr(kFormatTimeLimitName)).cast<double>();
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  if (seconds > 86400) return std::chrono::milliseconds(86400 * 1000);
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// How a process that ended without its answers ended, for the failure's text.
std::string how_it_ended(int returncode) {
  if (returncode >= 0) return "exit status " + std::to_string(returncode);
  const int number = -returncode;
  std::string name;
  try {
    name = py::str(qb::import_attr("signal", "Signals")(number).attr("name")).cast<std::string>();
  } catch (...) {
    name.clear();
  }
  return "killed by signal " + std::to_string(number) + (name.empty() ? "" : ", " + name);
}

}  // namespace

void format_cells(long server_pid) {
  // Ends with the server's thread that started it, and never outlives the server.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (static_cast<long>(::getppid()) != server_pid) return;
  struct rlimit memory;
  if (::getrlimit(RLIMIT_AS, &memory) == 0 && memory.rlim_cur > kFormatMemoryLimit) {
    memory.rlim_cur = kFormatMemoryLimit;
    ::setrlimit(RLIMIT_AS, &memory);
  }
  // The answers go to a descriptor of their own; what the formatters print goes nowhere.
  const int answers = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (answers < 0) return;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 1);
    ::close(null);
  }
  try {
    py::object job =
        qb::import_attr("pickle", "load")(py::module_::import("sys").attr("stdin").attr("buffer"));
    py::object isort = job[py::int_(0)];
    py::object black = job[py::int_(1)];
    // A copy of the pairs: the formatters are Python code, which nothing keeps from the list.
    for (py::handle pair : qb::list_copy(job[py::int_(2)])) {
      py::object archived = pair[py::int_(0)];
      py::object current = pair[py::int_(1)];
      py::object archived_code = black(py::arg("code") = isort(archived));
      py::object current_code = black(py::arg("code") = isort(py::arg("code") = current));
      write_line(answers, archived_code.equal(current_code) ? "=\n" : "!\n");
    }
    write_line(answers, ".\n");
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_MemoryError)) {
      write_line(answers, "M\n");
    } else {
      write_line(answers, "E" + qb::json_text(py::str(wording_of(e))) + "\n");
    }
  } catch (const std::bad_alloc&) {
    write_line(answers, "M\n");
  } catch (const std::exception& e) {
    write_line(answers, "E" + qb::json_text(py::str(e.what())) + "\n");
  }
  ::close(answers);
}

FormatAnswers format_and_compare(py::handle module, const py::list& pairs) {
  FormatAnswers answers;
  if (py::len(pairs) == 0) return answers;
  const std::string cannot_start = "The code formatting process could not start: ";
  py::module_ sys = py::module_::import("sys");
  py::object executable = sys.attr("executable");
  if (!PyUnicode_Check(executable.ptr()) || py::len(executable) == 0) {
    answers.end = FormatAnswers::End::kFailed;
    answers.text = cannot_start + "no Python interpreter is known.";
    return answers;
  }
  py::list search_path;
  for (py::handle entry : qb::list_copy(sys.attr("path"))) {
    if (PyUnicode_Check(entry.ptr())) search_path.append(entry);
  }
  qn::SpawnOptions options;
  options.argv = {qb::fs_path(executable),   "-P", "-c", kFormatProgram, qb::json_text(search_path),
                  std::to_string(::getpid())};
  options.input =
      qb::import_attr("pickle", "dumps")(
          py::make_tuple(module.attr("format_with_isort"), module.attr("format_with_black"), pairs),
          py::int_(4))
          .cast<std::string>();
  options.stderr_mode = qn::Output::kDiscard;
  const std::chrono::milliseconds limit = format_time_limit(module);

  qn::RunResult result;
  try {
    qn::Child child = qn::spawn(options);  // reads the environment: with the interpreter lock
    py::gil_scoped_release release;
    // A server that stops cuts it short, as its deadline would.
    result = child.wait(limit, qn::stop_flag());
  } catch (const qn::OsError& e) {
    answers.end = FormatAnswers::End::kFailed;
    answers.text =
        cannot_start +
        py::str(qb::os_error(e.error_number(), qb::fs_text(e.path()))).cast<std::string>();
    return answers;
  }

  const std::size_t count = py::len(pairs);
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = result.out.find('\n', at);
    if (end == std::string::npos) break;
    const std::string_view line(result.out.data() + at, end - at);
    at = end + 1;
    if ((line == "=" || line == "!") && answers.same.size() < count) {
      answers.same.push_back(line == "=");
    } else if (line == "." && answers.same.size() == count) {
      return answers;  // complete
    } else if (line == "M") {
      answers.end = FormatAnswers::End::kCutShort;
      return answers;
    } else if (!line.empty() && line.front() == 'E') {
      answers.end = FormatAnswers::End::kFormatterError;
      answers.text = py::str(qb::import_attr("json", "loads")(py::str(std::string(line.substr(1)))))
                         .cast<std::string>();
      return answers;
    } else {
      break;  // nothing this side wrote
    }
  }
  if (result.timed_out) {
    answers.end = FormatAnswers::End::kCutShort;
    return answers;
  }
  answers.end = FormatAnswers::End::kFailed;
  answers.text = "The code formatting process ended before it had compared every cell (" +
                 how_it_ended(result.returncode) + ").";
  return answers;
}

}  // namespace quillo::modules::unpacker
