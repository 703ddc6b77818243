// zeb_quillo.server.misc.cache_unpacker: the thread that imports an uploaded cache archive. It
// reads the archive once to check it and find its "pipeline.json", compares that description
// with the kernel's current pipeline and, when they fit, extracts the component folders into a
// staging folder of its own. Only then, at its turn, does it change the kernel's cache folder, by
// renames alone: the staging folder takes the cache folder's place, or, for an archive that does
// not fit, the description is put into the cache folder. Trees that grow with a cache (the
// replaced cache folder, what an import leaves staged) are removed in the background.
//
// The module also removes the staging folders and set-aside trees that work which never ended (a
// server killed meanwhile) left behind: those of a kernel when its import starts, all of them when
// the extension loads. A server that stops cancels the imports that are writing: they write
// nothing more, and what they staged goes at the next start.

#include <Python.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache_unpacker/comparison.hpp"
#include "cache_unpacker/formatting.hpp"
#include "cache_unpacker/outcome.hpp"
#include "quillo/binding/binding.hpp"
#include "quillo/native/errors.hpp"
#include "quillo/native/import_target.hpp"
#include "quillo/native/paths.hpp"
#include "quillo/native/process.hpp"
#include "quillo/native/removal.hpp"
#include "quillo/native/tar_extract.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;
namespace qn = quillo::native;
namespace unpacker = quillo::modules::unpacker;

namespace {

using unpacker::kModule;
constexpr const char* kInvalid = "Hint: This file is an invalid cache file.";

// The setting that puts a lower limit than the free space on what an import may unpack to, in
// bytes. Read from the server's environment (fixed when the server starts) at each import.
constexpr const char* kImportLimitSetting = "ZEB_QUILLO_CACHE_IMPORT_LIMIT";
// Where the setting is unset or empty: no lower limit, an import may fill the free space.
constexpr std::uint64_t kImportLimitDefault = qn::kNoUnpackLimit;

constexpr const char* kCancelled =
    "The cache import was cancelled before anything of the archive was written.";
constexpr const char* kCleared =
    "The cache was cleared while this archive was being imported: nothing of it was kept. Import "
    "it again.";

// Kernels' cache folders in the cache root are "pipeline-" followed by the kernel id.
constexpr const char* kCacheFolderPrefix = "pipeline-";

// What the unpacking thread and its handler share while the thread runs: the status and the bytes
// written so far, both readable at any moment without the interpreter lock; and the turn to
// write, for a handler that lets the server serve others while the archive is read, compared and
// extracted, and takes the turn on the server's event loop, where it checks that what the import
// assumed still holds before the thread's renames change the cache folder.
struct ImportState {
  std::atomic<int> status{200};
  std::atomic<std::uint64_t> written{0};
  // The description's keys, for the check at the turn: set by the thread, with the interpreter
  // lock, before it waits for its turn; a check holds its own reference while it runs.
  std::shared_ptr<const std::vector<std::uint64_t>> key_hashes =
      std::make_shared<const std::vector<std::uint64_t>>();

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

using unpacker::set_outcome;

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
  const std::string limit = room.configured
                                ? "the cache import limit of " + std::to_string(bytes) +
                                      " bytes (" + kImportLimitSetting + ")"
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

// Tells the handler that the thread's state changed (it waits for its turn, or it ended),
// through the callable that the handler set as `_on_change`; whatever that raises is dropped (a
// server shutting down has no loop left to tell).
void notify(py::handle self) {
  try {
    py::object callback = py::getattr(self, "_on_change", py::none());
    if (!callback.is_none()) callback();
  } catch (py::error_already_set&) {
  } catch (...) {
  }
}

// Waits, where the handler holds the writing back, until it allows it; returns false where it
// cancels it instead, or where the server stops, so the wait never keeps the process from ending.
bool wait_for_turn(py::handle self, ImportState& state) {
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.held) return true;
    state.waiting = true;
  }
  notify(self);
  py::gil_scoped_release release;
  std::unique_lock<std::mutex> lock(state.mutex);
  while (!state.turn_changed.wait_for(lock, qn::kCancelPoll,
                                      [&] { return state.allowed || state.cancelled; })) {
    if (qn::stop_flag()->load()) state.cancelled = true;
  }
  state.waiting = false;
  return !state.cancelled;
}

// The outcome of an import whose writer was cancelled: by a cache clear (409, import again), or
// by the server stopping.
void set_cancelled(py::handle self) {
  if (qn::stop_flag()->load()) {
    set_outcome(self, 500, py::str(kCancelled));
  } else {
    set_outcome(self, 409, py::str(kCleared));
  }
}

// The outcome of a failure, as the thread reports it: the status and the text.
void report(py::handle self, std::exception_ptr error, const Room& room) {
  try {
    std::rethrow_exception(error);
  } catch (const qn::InvalidArchive&) {
    set_outcome(self, 501, py::str(kInvalid));
  } catch (const qn::ExtractionCancelled&) {
    set_cancelled(self);
  } catch (const qn::ArchiveTooLarge& e) {
    set_outcome(self, 500, too_large_text(room, e.needed()));
  } catch (const qn::ArchiveTooManyMembers& e) {
    set_outcome(self, 500, too_many_members_text(room, e.needed()));
  } catch (const qn::ArchiveUnfit& e) {
    set_outcome(self, 500, qb::fs_text(e.what()));  // a finished text, the path's bytes as they are
  } catch (const qn::OsError& e) {
    // Python's own text of the error: the member's name as repr() writes it, its bytes that are
    // not UTF-8 as os.fsdecode reads them.
    set_outcome(self, 500, py::str(qb::os_error(e.error_number(), qb::fs_text(e.path()))));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // A name looked up in the description or the pipeline and not found: no valid cache file.
    if (e.matches(PyExc_KeyError)) {
      set_outcome(self, 501, py::str(kInvalid));
    } else {
      set_outcome(self, 500, qb::error_text(e));
    }
  } catch (const std::exception& e) {
    set_outcome(self, 500, qb::fs_text(*e.what() != '\0' ? e.what() : "the cache import failed"));
  }
}

// The import of the upload into `folder` (the kernel's cache folder, or the folder that a link
// in its place names), with what its members take once unpacked held to `room`; every failure
// leaves here as an exception. Nothing of the cache folder changes before the turn: the
// description and the new folder are staged beside it first.
void import_archive(py::object self, ImportState& state, qn::CacheWriter& writer,
                    const Upload& upload, const std::string& folder, const Room& room) {
  // Read the whole archive once: every gzip member and tar header is checked, the members' sizes
  // are added up against the room, and only the last "pipeline.json" is kept. Nothing is
  // written before the archive proved readable and small enough.
  qn::ScanResult scan;
  std::optional<qn::StagedImport> staged;
  {
    py::gil_scoped_release release;
    qn::ReadOptions options;
    static_cast<qn::UnpackRoom&>(options) = room.limits;
    scan = qn::scan_cache_archive(upload.data, upload.size, options);
    staged.emplace(folder);
    staged->stage_description(scan.pipeline_json, scan.mtime);
  }

  // The comparison. A failure of it ends the import as it stands, but the description is put
  // into the cache folder all the same, as for an archive that does not fit.
  bool fits = false;
  try {
    auto text = std::make_shared<const std::string>(std::move(scan.pipeline_json));
    unpacker::Description description =
        unpacker::read_description(std::move(text), py::getattr(self, "_dag_components"));
    state.key_hashes =
        std::make_shared<const std::vector<std::uint64_t>>(std::move(description.key_hashes));
    self.attr("_compare_pipeline_for_import")(
        py::arg("quillo_pipeline") = py::getattr(self, "_dag_components"),
        py::arg("cached_pipeline") = description.cached);
    fits = py::getattr(self, "_err_msg").is_none();
  } catch (...) {
    report(self, std::current_exception(), room);
  }

  if (fits) {
    state.status.store(100);  // the handler's progress polls report the extraction from here
    py::gil_scoped_release release;
    qn::ExtractOptions options;
    static_cast<qn::UnpackRoom&>(options) = room.limits;
    options.written = &state.written;
    options.cancel = writer.cancel_flag();
    staged->extract(upload.data, upload.size, options);
  }

  if (!wait_for_turn(self, state)) {
    set_outcome(self, 500, py::str(kCancelled));
    return;  // what is staged goes with `staged`
  }
  if (writer.cancelled()) {
    set_cancelled(self);
    return;
  }
  {
    py::gil_scoped_release release;
    if (fits) {
      staged->commit_folder();
    } else {
      staged->commit_description();
    }
  }
  if (fits) state.status.store(200);
}

void import_and_report(py::object self) {
  std::shared_ptr<ImportState> state = state_of(self);
  state->written.store(0);
  Room room{};
  try {
    // Registered for the whole run: a cache clear meanwhile cancels what it would write.
    qn::CacheWriter writer;
    const Upload upload = upload_of(py::getattr(self, "_byte_obj"));
    py::object cache_dir = py::getattr(self, "_cache_dir");
    qb::require_text(cache_dir, "cache_dir");
    const std::string target = qb::fs_path(cache_dir);
    const std::uint64_t configured = configured_import_limit();
    std::string folder;
    {
      py::gil_scoped_release release;
      // Left by imports of this kernel that never ended: removed in the background.
      qn::remove_stale_staging(target);
      // The kernel's cache folder may be a link to a folder elsewhere (a larger disk): the import
      // works in the folder it names, and the room is that folder's file system's.
      folder = qn::cache_folder_in_place(target);
      room = import_room(folder, configured);
    }
    import_archive(self, *state, writer, upload, folder, room);
  } catch (...) {
    report(self, std::current_exception(), room);
  }
}

void run(py::object self) {
  try {
    qb::run_until_stopped(
        self, [&self] { import_and_report(self); },
        [&self] {
          // The report itself failed: the import did not succeed, whatever the status said.
          const int status = state_of(self)->status.load();
          if (status == 200 || status == 100) state_of(self)->status.store(500);
        });
  } catch (...) {
    notify(self);
    throw;
  }
  notify(self);
}

// Removes the staging folders in the cache root that no running import of this process holds,
// trees set aside there that no removal holds, those beside the folders that kernels' linked cache
// folders name, and cache roots that a clear moved aside: all handed to the background removal.
std::size_t remove_stale_staging_folders() {
  py::object module = py::module_::import(kModule);
  const std::string root = qb::fs_path(
      py::module_::import("os.path").attr("join")(module.attr("APP_TEMP_DIRECTORY"), "pipelines"));
  py::gil_scoped_release release;
  return qn::remove_stale_staging_in(root, kCacheFolderPrefix) + qn::remove_stale_staging(root);
}

// The server stops when its main thread ends: every import that is writing is cancelled then,
// before the interpreter waits for their threads (the threading module's hook for what runs
// before non-daemon threads are joined at exit).
void cancel_imports_at_exit() {
  py::object threading = py::module_::import("threading");
  if (!py::hasattr(threading, "_register_atexit")) return;
  threading.attr("_register_atexit")(py::cpp_function([] { qn::stop_cache_work(); }));
}

bool wait_for_removals(py::object timeout) {
  std::optional<std::chrono::milliseconds> limit;
  if (!timeout.is_none()) {
    const double seconds = py::float_(timeout).cast<double>();
    limit = std::chrono::milliseconds(seconds > 0 ? static_cast<long long>(seconds * 1000) : 0);
  }
  py::gil_scoped_release release;
  return qn::wait_for_removals(limit);
}

// What the import reads of the description `data` (a copy of its bytes), for the module's test
// hooks.
unpacker::Description description_of(py::bytes data, py::handle identifiers) {
  return unpacker::read_description(std::make_shared<const std::string>(data.cast<std::string>()),
                                    identifiers);
}

template <typename G>
void documented_property(py::handle cls, const char* name, G&& getter, const char* doc) {
  py::cpp_function get(std::forward<G>(getter), py::name(name));
  py::setattr(cls, name,
              qb::import_attr("builtins", "property")(get, py::none(), py::none(), py::str(doc)));
}

}  // namespace

namespace quillo::modules::unpacker {

void set_outcome(py::handle self, int status, py::handle message) {
  self.attr("_err_msg") = message;
  state_of(self)->status.store(status);
}

}  // namespace quillo::modules::unpacker

PYBIND11_MODULE(cache_unpacker, m) {
  qb::init_module(m);
  py::options options;
  options.disable_function_signatures();
  m.attr("PIPELINE_JSON") = py::str(qn::kPipelineJson);
  // Taken from the core library like `from ... import` does: looked up here at each call.
  qb::import_into(m, "zeb_quillo_core.common.utils", "format_with_isort");
  qb::import_into(m, "zeb_quillo_core.common.utils", "format_with_black");
  qb::import_into(m, "zeb_quillo_core.common.utils", "APP_TEMP_DIRECTORY");

  m.attr(unpacker::kFormatTimeLimitName) = py::float_(unpacker::kFormatTimeLimit);
  m.def("_format_cells", &unpacker::format_cells, py::arg("server_pid"),
        "The work of the code formatting process that a cache import starts: reads its job "
        "from standard input and answers on standard output.");

  m.def("remove_stale_staging_folders", &remove_stale_staging_folders,
        "Hand the staging folders that cache imports which never ended left behind, and cache "
        "roots that a clear moved aside, to the background removal; return how many.");
  m.def("_wait_for_removals", &wait_for_removals, py::arg("timeout") = py::none(),
        "Wait until the background removals are done (at most `timeout` seconds); return "
        "whether they are.");
  m.def(
      "_read_description",
      [](py::bytes data, py::object identifiers) {
        return description_of(data, identifiers).cached;
      },
      py::arg("data"), py::arg("identifiers"),
      "The map that the comparison reads from the text of a description, for the identifiers "
      "given.");
  m.def(
      "_description_key_hashes",
      [](py::bytes data) {
        py::list hashes;
        for (const std::uint64_t hash : description_of(data, py::list()).key_hashes) {
          hashes.append(py::int_(hash));
        }
        return hashes;
      },
      py::arg("data"), "The hashes of every key of a description, sorted, each once.");
  m.def(
      "_description_key_hash",
      [](py::str key) {
        return unpacker::description_key_hash(qb::utf8_bytes_with_surrogates(key));
      },
      py::arg("key"), "The hash of a description key, as _description_key_hashes gives it.");

  unpacker::add_archived_ids(m);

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
        self.attr("_compared") = py::none();
        self.attr("_on_change") = py::none();
      },
      py::arg("byte_obj"), py::arg("cache_dir"), py::arg("dag_components"));

  qb::add_stop_control(cls);
  qb::add_method(cls, "run", &run, py::doc("Run thread."));

  // The status, written by the thread and read by the handler while it runs.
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
  // once everything it will write is staged and before it changes the cache folder, until the
  // handler allows it (holding the server's event loop until the thread has ended) or cancels it.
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
  qb::add_method(cls, "_hold_writing",
                 [change_turn](py::object self) { change_turn(self, true, false, false); });
  qb::add_method(cls, "_allow_writing",
                 [change_turn](py::object self) { change_turn(self, false, true, false); });
  qb::add_method(cls, "_cancel_writing",
                 [change_turn](py::object self) { change_turn(self, false, false, true); });
  // Not while an emptying in place moves the cache root's entries aside: a commit then would be
  // moved with them.
  documented_property(
      cls, "_waits_to_write",
      [](py::object self) {
        std::shared_ptr<ImportState> state = state_of(self);
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->waiting && !state->allowed && !state->cancelled &&
               !qn::emptying_in_progress();
      },
      "Whether the import waits for its turn to write the cache folder");
  qb::add_method(
      cls, "_fits_still",
      [](py::object self, py::object pipeline) {
        const std::shared_ptr<const std::vector<std::uint64_t>> keys = state_of(self)->key_hashes;
        return unpacker::fits_still(py::getattr(self, "_compared"), *keys, pipeline);
      },
      py::arg("pipeline"),
      py::doc("Whether the comparison would read the same of the stored pipeline `pipeline` as it "
              "read when it ran: what the import staged still answers for it."));

  qb::add_method(cls, "_compare_pipeline_for_import", &unpacker::compare_pipeline_for_import,
                 py::arg("quillo_pipeline"), py::arg("cached_pipeline"));

  cancel_imports_at_exit();
}
