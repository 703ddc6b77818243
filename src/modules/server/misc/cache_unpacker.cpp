// zeb_quillo.server.misc.cache_unpacker: the thread that imports an uploaded cache archive. It
// reads the archive once to check it and find its "pipeline.json", compares that description
// with the kernel's current pipeline and, when they fit, extracts the component folders into a
// staging folder that replaces the kernel's cache folder only once everything was written. The
// module also removes the staging folders that imports which never ended (a server killed
// meanwhile) left behind: those of a kernel when its import starts, all of them when the
// extension loads.

#include <Python.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillo/binding/binding.hpp"
#include "quillo/native/errors.hpp"
#include "quillo/native/files.hpp"
#include "quillo/native/paths.hpp"
#include "quillo/native/import_target.hpp"
#include "quillo/native/process.hpp"
#include "quillo/native/tar_extract.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;
namespace qn = quillo::native;

namespace {

constexpr const char* kModule = "zeb_quillo.server.misc.cache_unpacker";
constexpr const char* kInvalid = "Hint: This file is an invalid cache file.";
constexpr const char* kStructure = "Hint: The pipeline structure has changed.";
constexpr const char* kCode = "Hint: The component\u2019s code has changed.";

// The setting that puts a lower limit than the free space on what an import may unpack to, in
// bytes. Read from the server's environment (fixed when the server starts) at each import.
constexpr const char* kImportLimitSetting = "ZEB_QUILLO_CACHE_IMPORT_LIMIT";
// Where the setting is unset or empty: no lower limit, an import may fill the free space.
constexpr std::uint64_t kImportLimitDefault = qn::kNoUnpackLimit;

// What one import may hand to the code formatters: the UTF-8 bytes of the cell code compared
// formatted, both sides of each cell counted, each side as at least kFormatCellMinimum bytes
// (isort and black take about 45 microseconds a byte of plain statements and half a millisecond
// a call here: some 3 s for this much code). Cells that differ beyond it are compared as they
// are.
constexpr std::size_t kFormatBudget = std::size_t{64} << 10;
constexpr std::size_t kFormatCellMinimum = 64;

// What one import may spend formatting, in wall time from the start of the formatting process.
// Bytes do not bound it: black's time follows how deeply code nests (a few hundred bytes of
// nested calls take it minutes), and black keeps the interpreter lock for a whole call, so it
// cannot run in a thread of the server either. The formatters run in a process of their own,
// killed when the time is up; cells not compared by then are compared as they are. Seconds; the
// module attribute of this name is read at each import (tests lower it).
constexpr double kFormatTimeLimit = 5.0;
constexpr const char* kFormatTimeLimitName = "FORMAT_TIME_LIMIT";
// The address space that the formatting process may take. Past it the formatters meet
// MemoryError, which ends the formatting as the time limit does.
constexpr rlim_t kFormatMemoryLimit = rlim_t{2} << 30;

// The formatting process: the server's interpreter, given the server's module search path as
// JSON (argv[1], read as data, never as code) in place of its own, which would put the current
// folder first; argv[2] is the server's process id.
constexpr const char* kFormatProgram =
    "import sys, json\n"
    "sys.path[:] = json.loads(sys.argv[1])\n"
    "from zeb_quillo.server.misc.cache_unpacker import _format_cells\n"
    "_format_cells(int(sys.argv[2]))\n";

constexpr const char* kCancelled =
    "The cache import was cancelled before anything of the archive was written.";

// Kernels' cache folders in the cache root are "pipeline-" followed by the kernel id.
constexpr const char* kCacheFolderPrefix = "pipeline-";

// What the unpacking thread and the polling handler share while the thread runs: the status and
// the bytes written so far, both readable at any moment without the interpreter lock; and the
// turn to write, for a handler that lets the server serve others while the archive is read and
// compared but holds the server's event loop while the cache folder is replaced.
struct ImportState {
  std::atomic<int> status{200};
  std::atomic<std::uint64_t> written{0};

  std::mutex mutex;
  std::condition_variable turn_changed;
  bool held = false;       // the thread waits for its turn before it writes the cache folder
  bool waiting = false;    // it waits now
  bool allowed = false;    // its turn has come
  bool cancelled = false;  // it will not come: the thread ends without writing
};

py::object http_status(int code) { return qb::import_attr("http", "HTTPStatus")(code); }

std::shared_ptr<ImportState> state_of(py::handle self) {
  return py::getattr(self, "_state").cast<std::shared_ptr<ImportState>>();
}

// The bytes of the in-memory stream from its current position. A BytesIO made from bytes hands
// those very bytes out through getvalue() without a copy.
struct Upload {
  py::bytes owner;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

Upload upload_of(py::handle byte_obj) {
  Upload upload;
  py::object value;
  Py_ssize_t position = 0;
  if (py::hasattr(byte_obj, "getvalue") && py::hasattr(byte_obj, "tell")) {
    value = byte_obj.attr("getvalue")();
    position = byte_obj.attr("tell")().cast<Py_ssize_t>();
  } else {
    value = byte_obj.attr("read")();
  }
  upload.owner = PyBytes_Check(value.ptr())
                     ? py::reinterpret_borrow<py::bytes>(value)
                     : py::bytes(qb::import_attr("builtins", "bytes")(value));
  char* buffer = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_AsStringAndSize(upload.owner.ptr(), &buffer, &length) != 0) {
    throw py::error_already_set();
  }
  if (position < 0) position = 0;
  if (position > length) position = length;
  upload.data = reinterpret_cast<const std::uint8_t*>(buffer) + position;
  upload.size = static_cast<std::size_t>(length - position);
  return upload;
}

void fail(py::handle self, int status, py::handle message) {
  self.attr("_err_msg") = message;
  state_of(self)->status.store(status);
}

// The import limit that the setting gives, kImportLimitDefault where it gives none; a value that
// is no whole number of bytes raises ValueError (the import then fails with its text).
std::uint64_t configured_import_limit() {
  py::object value = qb::import_attr("os", "environ").attr("get")(kImportLimitSetting);
  if (value.is_none()) return kImportLimitDefault;
  py::object digits = value.attr("strip")();
  if (py::len(digits) == 0) return kImportLimitDefault;
  if (!digits.attr("isascii")().cast<bool>() || !digits.attr("isdigit")().cast<bool>()) {
    throw py::value_error(std::string(kImportLimitSetting) +
                          " must be a whole number of bytes, not " +
                          py::repr(value).cast<std::string>() + ".");
  }
  const std::string text = digits.cast<std::string>();
  std::uint64_t limit = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
  if (error == std::errc::result_out_of_range) return qn::kNoUnpackLimit;
  return limit;
}

// What an import may unpack to: the space free on the file system that will hold the new cache
// folder (it is written beside the old one, which goes only afterwards), or the configured
// limit where that is lower; each member, and each folder made for a member's path, counted as
// at least one block of that file system, and no more of them than it can still make files and
// folders. Every path must fit that file system's names and, below the folder's real path,
// PATH_MAX.
struct Room {
  qn::UnpackRoom limits;
  bool configured = false;  // the byte limit is the setting's, not the free space
};

Room import_room(const std::string& target, std::uint64_t configured) {
  const qn::FileSystemSpace space = qn::space_for(qn::split_path(target).parent);
  Room room;
  room.configured = configured <= space.free_bytes;
  room.limits.unpack_limit = room.configured ? configured : space.free_bytes;
  room.limits.member_block = space.block_size;
  room.limits.member_limit = space.free_files;
  room.limits.name_max = space.name_max;
  room.limits.path_max = qn::path_room_below(qn::resolve_parents(target).value_or(target));
  return room;
}

// The failure's texts: the room, and the least that the archive needs (its members were read
// only as far as the first that did not fit).
py::str too_large_text(const Room& room, std::uint64_t needed) {
  const std::uint64_t bytes = room.limits.unpack_limit;
  const std::string limit =
      room.configured ? "the cache import limit of " + std::to_string(bytes) + " bytes (" +
                            kImportLimitSetting + ")"
                      : "the " + std::to_string(bytes) + " bytes free for the cache";
  return py::str("The cache archive unpacks to more than " + limit + ": at least " +
                 std::to_string(needed) + " bytes are needed.");
}

py::str too_many_members_text(const Room& room, std::uint64_t needed) {
  return py::str("The cache archive unpacks to more than the " +
                 std::to_string(room.limits.member_limit) +
                 " files and folders that the cache's file system can still hold: at least " +
                 std::to_string(needed) + " are needed.");
}

// Waits, where the handler holds the writing back, until it allows it; returns false where it
// cancels it instead. The server's main thread ending (the server shutting down) cancels it too,
// so the wait never keeps the process from ending.
bool wait_for_turn(ImportState& state) {
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.held) return true;
    state.waiting = true;
  }
  py::object main_thread = qb::import_attr("threading", "main_thread")();
  for (;;) {
    {
      py::gil_scoped_release release;
      std::unique_lock<std::mutex> lock(state.mutex);
      if (state.turn_changed.wait_for(lock, std::chrono::milliseconds(250),
                                      [&] { return state.allowed || state.cancelled; })) {
        state.waiting = false;
        return !state.cancelled;
      }
    }
    if (!main_thread.attr("is_alive")().cast<bool>()) {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.cancelled = true;
    }
  }
}

// The import of the upload into `folder` (the kernel's cache folder, or the folder that a link
// in its place names), with what its members take once unpacked held to `room`; every failure
// leaves here as an exception.
void import_archive(py::object self, ImportState& state, const Upload& upload,
                    const std::string& folder, const qn::UnpackRoom& room) {
  // Read the whole archive once: every gzip member and tar header is checked, the members'
  // sizes are added up against the room, and only the last "pipeline.json" is kept. Nothing is
  // written before the archive proved readable and small enough.
  qn::ScanResult scan;
  {
    py::gil_scoped_release release;
    qn::ReadOptions options;
    static_cast<qn::UnpackRoom&>(options) = room;
    scan = qn::scan_cache_archive(upload.data, upload.size, options);
    qn::place_file(folder, qn::kPipelineJson, scan.pipeline_json, scan.mtime);
  }

  py::object text = py::bytes(scan.pipeline_json).attr("decode")("utf-8");
  scan.pipeline_json.clear();
  py::object cached = qb::import_attr("json", "loads")(text);
  if (!PyDict_Check(cached.ptr())) {
    throw py::type_error("pipeline.json must hold a JSON object, not " + qb::type_name(cached));
  }
  self.attr("_compare_pipeline_for_import")(
      py::arg("quillo_pipeline") = py::getattr(self, "_dag_components"),
      py::arg("cached_pipeline") = cached);
  if (!py::getattr(self, "_err_msg").is_none()) return;  // the archive does not fit: 400

  if (!wait_for_turn(state)) {
    fail(self, 500, py::str(kCancelled));
    return;
  }
  state.status.store(100);
  {
    py::gil_scoped_release release;
    qn::ExtractOptions options;
    static_cast<qn::UnpackRoom&>(options) = room;
    options.written = &state.written;
    qn::import_cache_archive(upload.data, upload.size, folder, options);
  }
  state.status.store(200);
}

// The whole import: the upload, the target and the room for the archive's members.
void import_within_room(py::object self, ImportState& state) {
  const Upload upload = upload_of(py::getattr(self, "_byte_obj"));
  py::object cache_dir = py::getattr(self, "_cache_dir");
  qb::require_text(cache_dir, "cache_dir");
  const std::string target = qb::fs_path(cache_dir);
  const std::uint64_t configured = configured_import_limit();
  Room room{};
  std::string folder;
  {
    py::gil_scoped_release release;
    qn::remove_stale_staging(target);  // left by imports of this kernel that never ended
    // The kernel's cache folder may be a link to a folder elsewhere (a larger disk): the import
    // works in the folder it names, and the room is that folder's file system's.
    folder = qn::cache_folder_in_place(target);
    room = import_room(folder, configured);
  }
  try {
    import_archive(self, state, upload, folder, room.limits);
  } catch (const qn::ArchiveTooLarge& e) {
    fail(self, 500, too_large_text(room, e.needed()));
  } catch (const qn::ArchiveTooManyMembers& e) {
    fail(self, 500, too_many_members_text(room, e.needed()));
  } catch (const qn::ArchiveUnfit& e) {
    fail(self, 500, qb::fs_text(e.what()));  // a finished text, the path's bytes as they are
  }
}

void import_and_report(py::object self) {
  try {
    std::shared_ptr<ImportState> state = state_of(self);
    state->written.store(0);
    import_within_room(self, *state);
  } catch (const qn::InvalidArchive&) {
    fail(self, 501, py::str(kInvalid));
  } catch (const qn::OsError& e) {
    // Python's own text of the error: the member's name as repr() writes it, its bytes that are
    // not UTF-8 as os.fsdecode reads them.
    fail(self, 500, py::str(qb::os_error(e.error_number(), qb::fs_text(e.path()))));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // A name looked up in the description or the pipeline and not found: no valid cache file.
    if (e.matches(PyExc_KeyError)) {
      fail(self, 501, py::str(kInvalid));
    } else {
      fail(self, 500, qb::error_text(e));
    }
  } catch (const std::exception& e) {
    fail(self, 500, qb::fs_text(*e.what() != '\0' ? e.what() : "the cache import failed"));
  }
}

void run(py::object self) {
  qb::run_until_stopped(
      self, [&self] { import_and_report(self); },
      [&self] {
        // The report itself failed: the import did not succeed, whatever the status said.
        const int status = state_of(self)->status.load();
        if (status == 200 || status == 100) state_of(self)->status.store(500);
      });
}

// Sets the texts of a mismatch; the status becomes 400.
void mismatch(py::handle self, const char* text) { fail(self, 400, py::str(text)); }

// The UTF-8 size of a text (a lone surrogate counted as the three bytes it would take), counted
// no further than `cap` + 1.
std::size_t utf8_size_up_to(py::handle text, std::size_t cap) {
  PyObject* s = text.ptr();
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(s) != 0) throw py::error_already_set();
#endif
  const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
  if (static_cast<std::size_t>(length) > cap) return cap + 1;
  if (PyUnicode_IS_ASCII(s)) return static_cast<std::size_t>(length);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  std::size_t bytes = 0;
  for (Py_ssize_t i = 0; i < length && bytes <= cap; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  return bytes;
}

// What is left of one import's formatting budget (kFormatBudget).
class FormatBudget {
 public:
  // Takes the cost of formatting both codes (texts) and returns true where it fits what is left;
  // takes nothing and returns false where it does not.
  bool take(py::handle archived, py::handle current) {
    const std::size_t first = cost(archived, left_);
    if (first > left_) return false;
    const std::size_t second = cost(current, left_ - first);
    if (second > left_ - first) return false;
    left_ -= first + second;
    return true;
  }

 private:
  static std::size_t cost(py::handle code, std::size_t cap) {
    const std::size_t size = utf8_size_up_to(code, cap);
    return size < kFormatCellMinimum ? kFormatCellMinimum : size;
  }

  std::size_t left_ = kFormatBudget;
};

// ---- formatting in a process of its own ---------------------------------------------------------
//
// The server hands the formatting process its job on standard input: the pickled tuple of the
// two formatters (pickled by reference, so a replaced module attribute is what the process
// imports and calls) and the list of (archived code, current code) pairs. The process answers on
// standard output with one line per pair, in order: "=" where both normalise to the same text,
// "!" where they do not; it stops after "E" followed by the JSON text of a formatter's error, or
// after "M" where it ran out of memory.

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

// The formatting process's work (kFormatProgram calls it): reads the job from standard input and
// writes the answers.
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
    py::object job = qb::import_attr("pickle", "load")(
        py::module_::import("sys").attr("stdin").attr("buffer"));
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

std::chrono::milliseconds format_time_limit(py::handle module) {
  const double seconds = py::float_(module.attr(kFormatTimeLimitName)).cast<double>();
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  if (seconds > 86400) return std::chrono::milliseconds(86400 * 1000);
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// Whether each pair of codes normalises to the same text, as far as the formatting process
// answers within the time limit; pairs it did not answer are not the same (their texts differ).
// A formatter's error raises RuntimeError with its text.
std::vector<bool> format_and_compare(py::handle module, const py::list& pairs) {
  std::vector<bool> same(py::len(pairs), false);
  if (same.empty()) return same;
  py::module_ sys = py::module_::import("sys");
  py::object executable = sys.attr("executable");
  if (!PyUnicode_Check(executable.ptr()) || py::len(executable) == 0) {
    throw std::runtime_error("The code formatters cannot run: no Python interpreter is known.");
  }
  py::list search_path;
  for (py::handle entry : qb::list_copy(sys.attr("path"))) {
    if (PyUnicode_Check(entry.ptr())) search_path.append(entry);
  }
  qn::SpawnOptions options;
  options.argv = {qb::fs_path(executable), "-P", "-c", kFormatProgram,
                  qb::json_text(search_path), std::to_string(::getpid())};
  options.input = qb::import_attr("pickle", "dumps")(
                      py::make_tuple(module.attr("format_with_isort"),
                                     module.attr("format_with_black"), pairs),
                      py::int_(4))
                      .cast<std::string>();
  options.stderr_mode = qn::Output::kDiscard;
  const std::chrono::milliseconds limit = format_time_limit(module);

  qn::RunResult result;
  {
    qn::Child child = qn::spawn(options);  // reads the environment: with the interpreter lock
    py::gil_scoped_release release;
    result = child.wait(limit);
  }

  std::size_t at = 0;
  for (std::size_t index = 0; index < same.size();) {
    const std::size_t end = result.out.find('\n', at);
    if (end == std::string::npos) break;  // cut off by the time limit
    const std::string_view line(result.out.data() + at, end - at);
    at = end + 1;
    if (line == "=" || line == "!") {
      same[index++] = line == "=";
    } else if (!line.empty() && line.front() == 'E') {
      py::object text = qb::import_attr("json", "loads")(py::str(std::string(line.substr(1))));
      PyErr_SetObject(PyExc_RuntimeError, text.ptr());
      throw py::error_already_set();
    } else {
      break;  // out of memory, or nothing this side wrote
    }
  }
  return same;
}

// ---- the comparison -----------------------------------------------------------------------------

// The code of one side as text; anything else fails the import, whatever else the archive holds
// (the formatters could not take it either).
py::object code_text(py::object code, py::handle key, const char* side) {
  if (!PyUnicode_Check(code.ptr())) {
    throw py::type_error(std::string("The ") + side + " code of component " +
                         py::repr(key).cast<std::string>() + " is not text but " +
                         qb::type_name(code) + ".");
  }
  return code;
}

void compare_pipeline_for_import(py::object self, py::object quillo_pipeline,
                                 py::object cached_pipeline) {
  qb::require_map(cached_pipeline, "cached_pipeline");
  py::object module = py::module_::import(kModule);
  // A copy of the items, walked twice: a lookup runs the keys' own hash and comparison, which
  // may be Python code; none of it may shift the walk.
  const py::list items = qb::items_copy(cached_pipeline);

  bool shared = false;
  for (py::handle item : items) {
    if (quillo_pipeline.contains(item[py::int_(0)])) {
      shared = true;
      break;
    }
  }
  if (!shared) mismatch(self, kStructure);

  // The checks in the order of the description; code that differs as text and fits the budget
  // is formatted, all of it in one formatting process, before the outcomes are set in order.
  struct Check {
    bool structure_differs;
    enum { kSame, kDiffers, kFormatted } code;
    std::size_t pair;
  };
  std::vector<Check> checks;
  py::list pairs;
  py::str parent_ids_key("parent_ids");
  py::str code_key("component_cell_code");
  py::str id_key("id");
  FormatBudget budget;
  for (py::handle item : items) {
    py::object key = item[py::int_(0)];
    py::object value = item[py::int_(1)];
    if (!quillo_pipeline.contains(key)) continue;
    py::object current = quillo_pipeline[key];

    py::set archived_parents(value[parent_ids_key]);
    py::set current_parents;
    for (py::handle parent : current.attr("parents")) {
      current_parents.add(py::reinterpret_borrow<py::object>(parent)[id_key]);
    }
    Check check{!archived_parents.equal(current_parents), Check::kSame, 0};

    py::object archived_code = code_text(value[code_key], key, "cached");
    py::object current_code = code_text(current.attr("code"), key, "current");
    if (!archived_code.equal(current_code)) {
      if (budget.take(archived_code, current_code)) {
        check.code = Check::kFormatted;
        check.pair = py::len(pairs);
        pairs.append(py::make_tuple(archived_code, current_code));
      } else {
        check.code = Check::kDiffers;
      }
    }
    checks.push_back(check);
  }

  const std::vector<bool> same = format_and_compare(module, pairs);
  for (const Check& check : checks) {
    if (check.structure_differs) mismatch(self, kStructure);
    const bool code_differs = check.code == Check::kDiffers ||
                              (check.code == Check::kFormatted && !same[check.pair]);
    if (code_differs) mismatch(self, kCode);
  }
}

// Removes the staging folders in the cache root that no running import of this process holds,
// and those beside the folders that kernels' linked cache folders name; failures are ignored.
std::size_t remove_stale_staging_folders() {
  py::object module = py::module_::import(kModule);
  const std::string root = qb::fs_path(
      py::module_::import("os.path").attr("join")(module.attr("APP_TEMP_DIRECTORY"), "pipelines"));
  py::gil_scoped_release release;
  return qn::remove_stale_staging_in(root, kCacheFolderPrefix);
}

template <typename G>
void documented_property(py::handle cls, const char* name, G&& getter, const char* doc) {
  py::cpp_function get(std::forward<G>(getter), py::name(name));
  py::setattr(cls, name,
              qb::import_attr("builtins", "property")(get, py::none(), py::none(), py::str(doc)));
}

}  // namespace

PYBIND11_MODULE(cache_unpacker, m) {
  qb::init_module(m);
  py::options options;
  options.disable_function_signatures();
  m.attr("PIPELINE_JSON") = py::str(qn::kPipelineJson);
  // Taken from the core library like `from ... import` does: looked up here at each call.
  qb::import_into(m, "zeb_quillo_core.common.utils", "format_with_isort");
  qb::import_into(m, "zeb_quillo_core.common.utils", "format_with_black");
  qb::import_into(m, "zeb_quillo_core.common.utils", "APP_TEMP_DIRECTORY");

  m.attr(kFormatTimeLimitName) = py::float_(kFormatTimeLimit);
  m.def("_format_cells", &format_cells, py::arg("server_pid"),
        "The work of the code formatting process that a cache import starts: reads its job "
        "from standard input and answers on standard output.");

  m.def("remove_stale_staging_folders", &remove_stale_staging_folders,
        "Remove the staging folders that cache imports which never ended left behind, and "
        "return how many entries were removed.");

  py::class_<ImportState, std::shared_ptr<ImportState>>(m, "_ImportState")
      .def(py::init<>())
      .def_property_readonly("status", [](const ImportState& s) { return s.status.load(); })
      .def_property_readonly("written", [](const ImportState& s) { return s.written.load(); });

  py::object thread = qb::import_attr("threading", "Thread");
  py::object cls = qb::make_class(m, "CacheDecompressThread", py::make_tuple(thread),
                                  "Decompress imported cache to cache directory");

  qb::add_method(
      cls, "__init__",
      [thread](py::object self, py::object byte_obj, py::object cache_dir,
               py::object dag_components) {
        thread.attr("__init__")(self);
        qb::init_stop_event(self);
        self.attr("_byte_obj") = byte_obj;
        self.attr("_cache_dir") = cache_dir;
        self.attr("_dag_components") = dag_components;
        self.attr("_state") = py::cast(std::make_shared<ImportState>());
        self.attr("_err_msg") = py::none();
      },
      py::arg("byte_obj"), py::arg("cache_dir"), py::arg("dag_components"));

  qb::add_stop_control(cls);
  qb::add_method(cls, "run", &run, py::doc("Run thread."));

  // The status, written by the thread and read by the polling handler while it runs.
  const auto status = [](py::object self) { return http_status(state_of(self)->status.load()); };
  documented_property(cls, "_status_code", status, "The HTTP status of the import so far");
  documented_property(cls, "status_code", status, "Status code for the thread");
  documented_property(
      cls, "err_msg", [](py::object self) { return py::getattr(self, "_err_msg"); },
      "Error message when the thread did not successfully complete work");
  // The import's progress, read while the thread runs.
  documented_property(
      cls, "unpacked_size", [](py::object self) { return state_of(self)->written.load(); },
      "Bytes of cache files written so far by the import");

  // The turn to write, for the cache import handler: held before the start, the thread waits,
  // once the archive proved to fit and before it writes anything, until the handler allows it
  // (holding the server's event loop from then on) or cancels it.
  const auto change_turn = [](py::object self, bool held, bool allowed, bool cancelled) {
    std::shared_ptr<ImportState> state = state_of(self);
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->held = state->held || held;
      state->allowed = state->allowed || allowed;
      state->cancelled = state->cancelled || cancelled;
    }
    state->turn_changed.notify_all();
  };
  qb::add_method(cls, "_hold_writing", [change_turn](py::object self) {
    change_turn(self, true, false, false);
  });
  qb::add_method(cls, "_allow_writing", [change_turn](py::object self) {
    change_turn(self, false, true, false);
  });
  qb::add_method(cls, "_cancel_writing", [change_turn](py::object self) {
    change_turn(self, false, false, true);
  });
  documented_property(
      cls, "_waits_to_write",
      [](py::object self) {
        std::shared_ptr<ImportState> state = state_of(self);
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->waiting && !state->allowed && !state->cancelled;
      },
      "Whether the import waits for its turn to write the cache folder");

  qb::add_method(cls, "_compare_pipeline_for_import", &compare_pipeline_for_import,
                 py::arg("quillo_pipeline"), py::arg("cached_pipeline"));
}
