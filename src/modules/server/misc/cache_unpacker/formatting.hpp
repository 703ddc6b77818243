#pragma once
// The code formatting process of the cache import: both its ends.
//
// The import compares cell code formatted by the core library's formatters (isort, then black).
// Their time follows how deeply code nests rather than its size, and black keeps the interpreter
// lock for a whole call, so they run in a process of their own: the server's interpreter, given
// the two formatters and every pair of codes to compare, killed at a deadline and held to an
// address-space limit. Cells it has not answered by then are compared as they are; a process that
// ends otherwise without its answers (it crashed, it could not start, a formatter ended it) is a
// failure of the import.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

namespace quillo::modules::unpacker {

namespace py = pybind11;

// The module attribute that holds the time limit, in seconds (read at each import).
inline constexpr const char* kFormatTimeLimitName = "FORMAT_TIME_LIMIT";
inline constexpr double kFormatTimeLimit = 5.0;

// What the formatting process said of the pairs it was given.
struct FormatAnswers {
  // Whether each answered pair formats to the same text, in the order of the pairs.
  std::vector<bool> same;
  enum class End {
    kComplete,        // every pair answered
    kCutShort,        // the time or the memory limit ended it: the rest is compared as it is
    kFormatterError,  // a formatter raised on the first unanswered pair: `text` is its wording
    kFailed,          // the process ended without its answers: `text` says how
  } end = End::kComplete;
  std::string text;
};

// Runs the formatting process on `pairs` (a list of (archived code, current code) tuples) with
// the formatters `format_with_isort` and `format_with_black` of `module`, and its time limit.
FormatAnswers format_and_compare(py::handle module, const py::list& pairs);

// The process's own work (its program calls it): reads the job from standard input and answers
// on standard output.
void format_cells(long server_pid);

// The program that the formatting process runs (python -c), given the server's module search
// path and process id.
extern const char* const kFormatProgram;

}  // namespace quillo::modules::unpacker
