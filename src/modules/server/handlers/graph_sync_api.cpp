// zeb_quillo.server.handlers.graph_sync_api: the pipeline store. `dag_cabinet` keeps the last
// pipeline reported for each kernel; DAGHandler takes a kernel's pipeline events, diffs pipeline
// updates against the stored pipeline, relays each event to the WebSocket connections bound to
// that kernel, and drops the entries and cache folders of kernels that no longer run.

#include <Python.h>

#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../misc/models/graph_delta.hpp"
#include "quillo/binding/binding.hpp"
#include "quillo/native/event_scan.hpp"
#include "quillo/native/removal.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;
namespace gd = quillo::modules::graph_delta;
namespace nv = quillo::native;

namespace {

constexpr const char* kBodyKeys[] = {"procedure", "status", "msg", "successful"};

// Whether a parsed JSON value holds a float that is not finite. Python's JSON reader accepts
// NaN, Infinity and numbers too large for a float (1e999), none of which JSON can carry back out.
bool holds_non_finite(py::handle value) {
  std::vector<py::handle> pending{value};
  while (!pending.empty()) {
    py::handle item = pending.back();
    pending.pop_back();
    if (PyFloat_Check(item.ptr())) {
      if (!std::isfinite(PyFloat_AS_DOUBLE(item.ptr()))) return true;
    } else if (PyDict_Check(item.ptr())) {
      PyObject* key;
      PyObject* child;
      Py_ssize_t pos = 0;
      while (PyDict_Next(item.ptr(), &pos, &key, &child)) pending.push_back(child);
    } else if (PyList_Check(item.ptr())) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(item.ptr()); ++i) {
        pending.push_back(PyList_GET_ITEM(item.ptr(), i));
      }
    }
  }
  return false;
}

// Runs `step`, the relay of an event that was taken, and answers the request: "Success." where
// the step returns true, a 500 naming the failure where it raises an Exception or fails in native
// code, and nothing of our own where it returns false (the host then ends the request with an
// empty 200).
template <typename Step>
void answer_after(py::handle self, Step&& step) {
  py::object reply_status = qb::http_status("OK");
  py::dict reply = qb::message_map("Success.");
  try {
    if (!step()) return;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    reply_status = qb::http_status("INTERNAL_SERVER_ERROR");
    reply = qb::message_map(qb::error_text(e));
  } catch (const std::exception& e) {
    reply_status = qb::http_status("INTERNAL_SERVER_ERROR");
    reply = qb::message_map(py::str(*e.what() != '\0' ? e.what() : "Internal error."));
  }
  self.attr("_finish_with_result")(reply_status, reply);
}

constexpr const char* kNonFinite =
    "The body of the request holds a number that is not finite (NaN, Infinity or a number too "
    "large for a float); JSON cannot carry it, so the event is refused.";

bool is_empty(py::handle changes) {
  return py::len(changes["added"]) == 0 && py::len(changes["revised"]) == 0 &&
         py::len(changes["deleted"]) == 0;
}

// ---- the relay of a pipeline update, reading only what changed ------------------------------
//
// The common pipeline update is a re-post of a large pipeline in which one or a few components
// changed (a user re-ran a cell). A component whose JSON text is byte for byte the text it had
// in the kernel's previous event makes the same component model, so the relay keeps, beside each
// stored pipeline, the event text it came from and the model and update record made from each
// component text. A new event is scanned natively for its component texts; those seen before
// reuse their model and record and need neither validation nor comparison; only the others are
// parsed, validated (as part of the pipeline, so the stored pipeline is built exactly as before)
// and compared. The relayed JSON is written from its parts: only the components that are sent
// are turned into maps. The result (stored pipeline, diff, relayed bytes, replies) is the same as
// reading the whole body; a body that the scan does not handle takes that way.

struct Known {
  py::object model;       // the component model made from the text
  py::object record;      // its update record
  py::object identifier;  // the record's identifier
};

// Component text to what was made from it: an open-addressing table over two flat vectors, so a
// pipeline of 100,000 components costs three allocations, not one per component, and a lookup
// compares texts only when their hashes agree.
class KnownTexts {
 public:
  void reserve(std::size_t count) {
    std::size_t size = 16;
    while (size < 2 * count) size *= 2;
    slots_.assign(size, Slot{0, 0});
    texts_.reserve(count);
    known_.reserve(count);
  }

  const Known* find(std::string_view text, std::size_t hash) const {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.entry == 0) return nullptr;
      if (slot.hash == hash && texts_[slot.entry - 1] == text) return &known_[slot.entry - 1];
    }
  }

  // Adds `text` unless it is there already (a text that occurs twice makes the same model). The
  // table must have been reserved for every text added.
  void add(std::string_view text, std::size_t hash, Known known) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.entry == 0) {
        texts_.push_back(text);
        known_.push_back(std::move(known));
        slot = Slot{hash, known_.size()};
        return;
      }
      if (slot.hash == hash && texts_[slot.entry - 1] == text) return;
    }
  }

  void clear() {
    slots_.clear();
    texts_.clear();
    known_.clear();
  }

 private:
  struct Slot {
    std::size_t hash;
    std::size_t entry;  // 1 + the index in texts_ and known_; 0: empty
  };
  std::vector<Slot> slots_;
  std::vector<std::string_view> texts_;
  std::vector<Known> known_;
};

// The update record of a component model and its identifier.
std::pair<py::object, py::object> record_and_identifier(py::handle component) {
  gd::DagUpdateComponent r = gd::record_of(component);
  py::object identifier = r.identifier;
  return {py::cast(std::move(r)), std::move(identifier)};
}

// What the relay keeps beside one stored pipeline.
struct KernelMemo {
  py::object kernel_id;   // its key in dag_cabinet
  py::object pipeline;    // the entry of dag_cabinet it belongs to
  py::object components;  // that pipeline's component list, and its length when stored
  Py_ssize_t count = 0;
  std::unique_ptr<nv::EventText> text;  // the event that the keys point into
  KnownTexts by_text;
  py::dict records;  // identifier to update record: the previous map of the next diff
};

// Kernel id to memo. Lives on the heap for the life of the process (its Python objects must not
// be destroyed after the interpreter); used on the event-loop thread only, like dag_cabinet.
std::unordered_map<std::string, std::unique_ptr<KernelMemo>>& memos() {
  static auto* instance = new std::unordered_map<std::string, std::unique_ptr<KernelMemo>>();
  return *instance;
}

std::optional<std::string> memo_key(py::handle kernel_id) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(kernel_id.ptr(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

void forget(py::handle kernel_id) {
  if (auto key = memo_key(kernel_id)) memos().erase(*key);
}

// Drops the memos whose pipeline is no longer the one dag_cabinet holds.
void forget_stale(py::dict dag_cabinet) {
  auto& all = memos();
  for (auto it = all.begin(); it != all.end();) {
    PyObject* stored = PyDict_GetItemWithError(dag_cabinet.ptr(), it->second->kernel_id.ptr());
    if (stored == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (stored != it->second->pipeline.ptr()) {
      it = all.erase(it);
    } else {
      ++it;
    }
  }
}

// Removes a kernel's entry from the store; one that is gone already (Python code run while its
// cache folder was read may have removed it) is no error.
void drop_entry(py::handle dag_cabinet, py::handle kernel_id) {
  if (PyDict_DelItem(dag_cabinet.ptr(), kernel_id.ptr()) == 0) return;
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  PyErr_Clear();
}

struct JsonTools {
  py::object loads;
  py::object dumps;
};

const JsonTools& json_tools() {
  static const JsonTools* tools = [] {
    py::module_ json = py::module_::import("json");
    return new JsonTools{json.attr("loads"), json.attr("dumps")};
  }();
  return *tools;
}

// The value of a JSON text, as Python's reader gives it.
py::object parse(std::string_view text) { return json_tools().loads(qb::utf8_text(text)); }

// Appends the JSON text of a str exactly as Python's json.dumps writes it by default: every
// character outside printable ASCII as a \u escape (lower-case digits, surrogate pairs above the
// Basic Multilingual Plane), and the usual short escapes.
void append_json_string(std::string& out, py::handle text) {
  static constexpr char kHex[] = "0123456789abcdef";
  PyObject* s = text.ptr();
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
  auto unicode_escape = [&out](Py_UCS4 c) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
  };
  out.push_back('"');
  for (Py_ssize_t i = 0; i < length; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c >= ' ' && c <= '~') {
          out.push_back(static_cast<char>(c));
        } else if (c >= 0x10000) {
          c -= 0x10000;
          unicode_escape(0xD800 | (c >> 10));
          unicode_escape(0xDC00 | (c & 0x3FF));
        } else {
          unicode_escape(c);
        }
    }
  }
  out.push_back('"');
}

void append_json(std::string& out, py::handle value) {
  out += json_tools().dumps(value).cast<std::string_view>();
}

// Appends the JSON text of a value exactly as json.dumps writes it with its defaults, for the
// plain values that map forms hold (exact dicts with str keys, exact lists, str, int, float,
// bool, None); any other value, and very deep nesting, is written by json.dumps itself, so its
// text (or its error) stays json.dumps'.
void append_json_value(std::string& out, py::handle value, int depth = 0) {
  PyObject* v = value.ptr();
  if (PyUnicode_Check(v)) {
    append_json_string(out, value);
  } else if (v == Py_None) {
    out += "null";
  } else if (v == Py_True) {
    out += "true";
  } else if (v == Py_False) {
    out += "false";
  } else if (PyLong_CheckExact(v)) {
    py::str text = py::reinterpret_steal<py::str>(PyObject_Str(v));
    if (!text) throw py::error_already_set();
    out += text.cast<std::string_view>();
  } else if (PyFloat_CheckExact(v) && std::isfinite(PyFloat_AS_DOUBLE(v))) {
    char* text = PyOS_double_to_string(PyFloat_AS_DOUBLE(v), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) throw py::error_already_set();
    out += text;
    PyMem_Free(text);
  } else if (PyList_CheckExact(v) && depth < 64) {
    // A nested value that json.dumps writes can run Python code (a map type's own items()), so
    // the length is read at each step and each item is held while it is written.
    const py::object hold = py::reinterpret_borrow<py::object>(value);
    out.push_back('[');
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
      if (i > 0) out += ", ";
      const py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(v, i));
      append_json_value(out, item, depth + 1);
    }
    out.push_back(']');
  } else if (PyDict_CheckExact(v) && depth < 64) {
    // Keys other than str are written by json.dumps, with the rest of the map.
    const py::object hold = py::reinterpret_borrow<py::object>(value);
    PyObject* key;
    PyObject* item;
    Py_ssize_t pos = 0;
    while (PyDict_Next(v, &pos, &key, &item)) {
      if (!PyUnicode_Check(key)) {
        append_json(out, value);
        return;
      }
    }
    out.push_back('{');
    pos = 0;
    bool first = true;
    // PyDict_Next checks its position against the map as it is at each step; the key and the
    // value are held while they are written, as above.
    while (PyDict_Next(v, &pos, &key, &item)) {
      const py::object held_key = py::reinterpret_borrow<py::object>(key);
      const py::object held_item = py::reinterpret_borrow<py::object>(item);
      if (!PyUnicode_Check(key)) throw std::runtime_error("dictionary changed during iteration");
      if (!first) out += ", ";
      first = false;
      append_json_string(out, held_key);
      out += ": ";
      append_json_value(out, held_item, depth + 1);
    }
    out.push_back('}');
  } else {
    append_json(out, value);
  }
}

// Appends the component object of a record: the JSON text of its map form (to_map), written
// without building the outer map. The member names are plain ASCII, written as they are.
void append_component(std::string& out, const gd::DagUpdateComponent& r) {
  bool first = true;
  gd::each_map_field(r, [&](const char* name, py::handle value) {
    out += first ? "{\"" : ", \"";
    first = false;
    out += name;
    out += "\": ";
    append_json_value(out, value);
  });
  out.push_back('}');
}

// Appends `"id": component object` for each record, as json.dumps writes a map of them.
void append_component_map(std::string& out, const std::vector<py::object>& records) {
  out.push_back('{');
  bool first = true;
  for (const py::object& record : records) {
    const gd::DagUpdateComponent& r =
        gd::record_of_type<gd::DagUpdateComponent>(record, gd::kComponentName);
    if (!first) out += ", ";
    first = false;
    append_json_string(out, r.identifier);
    out += ": ";
    append_component(out, r);
  }
  out.push_back('}');
}

int index_of(const std::vector<nv::Member>& members, std::string_view key) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

// Handles a successful "pipeline:updated" event whose body the scan understands, from reading
// the body to the end of the request. Returns false, having changed nothing, for every other
// body and whenever anything on the way to the stored pipeline fails: the caller then reads the
// body the usual way, which gives the usual answer (the error's own text included).
bool relay_pipeline_update(py::object self, py::str kernel_id, py::dict dag_cabinet,
                           py::object pipeline_model, py::object socket_handler) {
  const std::optional<std::string> kernel_key = memo_key(kernel_id);
  if (!kernel_key) return false;
  py::object body = self.attr("request").attr("body");
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  if (!PyBytes_Check(body.ptr()) || PyBytes_AsStringAndSize(body.ptr(), &bytes, &size) != 0 ||
      size == 0) {
    PyErr_Clear();
    return false;
  }
  // The work below makes few objects but fills large new containers (the component list, the
  // current map), which every young-generation collection would walk again; Python's cyclic
  // collector waits until the request is done.
  qb::PausedCollector paused;
  auto text = std::make_unique<nv::EventText>(std::string_view(bytes, size));
  nv::EventScan scan;
  if (!nv::scan_event(*text, scan) || scan.successful < 0 || scan.graph < 0 ||
      scan.components < 0) {
    return false;
  }
  const int procedure_at = index_of(scan.event, "procedure");
  const int status_at = index_of(scan.event, "status");
  const int msg_at = index_of(scan.event, "msg");
  if (procedure_at < 0 || status_at < 0 || msg_at < 0) return false;

  auto& all = memos();
  auto found = all.find(*kernel_key);
  KernelMemo* memo = found == all.end() ? nullptr : found->second.get();

  std::vector<py::object> values(scan.event.size());
  std::vector<const Known*> reused;
  std::vector<std::size_t> hashes;
  std::vector<std::size_t> fresh;  // positions of the component texts not seen before
  py::dict pipeline_keywords;
  py::object pipeline;
  try {
    for (std::size_t i = 0; i < scan.event.size(); ++i) {
      if (static_cast<int>(i) == scan.successful) continue;
      values[i] = parse(scan.event[i].value);
      if (holds_non_finite(values[i])) return false;
    }
    py::object procedure = values[procedure_at];
    py::object status = values[status_at];
    py::object msg = values[msg_at];
    if (!PyUnicode_CheckExact(procedure.ptr()) || !PyUnicode_CheckExact(status.ptr()) ||
        !qb::is_text_or_null(msg) || !procedure.equal(py::str("pipeline:updated")) ||
        !status.equal(py::str("successful"))) {
      return false;
    }

    // The memo holds for the pipeline that dag_cabinet still holds, unchanged.
    if (memo != nullptr) {
      PyObject* stored = PyDict_GetItemWithError(dag_cabinet.ptr(), kernel_id.ptr());
      if (stored == nullptr && PyErr_Occurred()) throw py::error_already_set();
      if (stored == nullptr || stored != memo->pipeline.ptr()) {
        memo = nullptr;
      } else {
        py::object components = py::handle(stored).attr("graph").attr("components");
        if (!components.is(memo->components) ||
            py::len(components) != static_cast<std::size_t>(memo->count)) {
          memo = nullptr;
        }
      }
    }

    // The pipeline map: each member as Python reads it, except the component list, which holds
    // the known models and the parsed maps of the new texts.
    py::list items;
    reused.reserve(scan.component_texts.size());
    hashes.reserve(scan.component_texts.size());
    std::hash<std::string_view> hasher;
    for (std::string_view component : scan.component_texts) {
      const Known* known = nullptr;
      hashes.push_back(hasher(component));
      if (memo != nullptr) {
        known = memo->by_text.find(component, hashes.back());
      }
      if (known != nullptr) {
        items.append(known->model);
      } else {
        items.append(py::none());  // parsed below, with the other new texts
        fresh.push_back(reused.size());
      }
      reused.push_back(known);
    }
    // The new texts are read in one call of the JSON reader, as one array.
    if (!fresh.empty()) {
      std::string joined = "[";
      for (std::size_t at : fresh) {
        if (joined.size() > 1) joined.push_back(',');
        joined += scan.component_texts[at];
      }
      joined.push_back(']');
      py::object parsed = parse(joined);
      if (!PyList_CheckExact(parsed.ptr()) ||
          PyList_GET_SIZE(parsed.ptr()) != static_cast<Py_ssize_t>(fresh.size())) {
        return false;
      }
      if (holds_non_finite(parsed)) return false;
      for (std::size_t k = 0; k < fresh.size(); ++k) {
        items[fresh[k]] = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(parsed.ptr(), k));
      }
    }
    for (std::size_t i = 0; i < scan.pipeline.size(); ++i) {
      py::str key = qb::utf8_text(scan.pipeline[i].key);
      if (static_cast<int>(i) != scan.graph) {
        py::object value = parse(scan.pipeline[i].value);
        if (holds_non_finite(value)) return false;
        pipeline_keywords[key] = value;
        continue;
      }
      py::dict graph;
      for (std::size_t j = 0; j < scan.graph_members.size(); ++j) {
        py::str graph_key = qb::utf8_text(scan.graph_members[j].key);
        if (static_cast<int>(j) == scan.components) {
          graph[graph_key] = items;
        } else {
          py::object value = parse(scan.graph_members[j].value);
          if (holds_non_finite(value)) return false;
          graph[graph_key] = value;
        }
      }
      pipeline_keywords[key] = graph;
    }
    pipeline = pipeline_model(**pipeline_keywords);
    pipeline.attr("identifier") = kernel_id;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return false;
  }

  // The current map of the diff, and what the memo of the new pipeline keeps.
  auto next = std::make_unique<KernelMemo>();
  py::dict current = py::reinterpret_steal<py::dict>(
      _PyDict_NewPresized(static_cast<Py_ssize_t>(scan.component_texts.size())));
  if (!current) throw py::error_already_set();
  std::string update;
  bool changed = false;
  try {
    py::object components = pipeline.attr("graph").attr("components");
    // Walked as a copy: reading a component runs the model's code, and the positions below must
    // stay those of the scanned texts.
    const py::list walked = qb::list_copy(components);
    const bool aligned = py::len(walked) == scan.component_texts.size();
    if (aligned) next->by_text.reserve(scan.component_texts.size());
    std::size_t i = 0;
    for (py::handle component : walked) {
      const Known* known = aligned ? reused[i] : nullptr;
      py::object record;
      py::object identifier;
      if (known != nullptr && component.is(known->model)) {
        record = known->record;
        identifier = known->identifier;
      } else {
        std::tie(record, identifier) = record_and_identifier(component);
      }
      if (PyDict_SetItem(current.ptr(), identifier.ptr(), record.ptr()) != 0) {
        throw py::error_already_set();
      }
      if (aligned) {
        next->by_text.add(scan.component_texts[i], hashes[i],
                          Known{py::reinterpret_borrow<py::object>(component), record, identifier});
      }
      ++i;
    }
    next->kernel_id = kernel_id;
    next->pipeline = pipeline;
    next->components = components;
    next->count = static_cast<Py_ssize_t>(py::len(walked));
    next->records = current;
    if (!aligned) next->by_text.clear();

    // The previous map: the memo's, else the stored pipeline's, else empty.
    py::dict previous;
    if (memo != nullptr) {
      previous = memo->records;
    } else if (dag_cabinet.contains(kernel_id)) {
      previous = gd::records_of(dag_cabinet[kernel_id]);
    }

    std::vector<py::object> added;
    std::vector<py::object> revised;
    py::list deleted;
    gd::diff_records(
        previous, current,
        [&](py::handle, py::handle record) {
          added.push_back(py::reinterpret_borrow<py::object>(record));
        },
        [&](py::handle, py::handle record) {
          revised.push_back(py::reinterpret_borrow<py::object>(record));
        },
        [&](py::handle key) { deleted.append(key); });
    changed = !added.empty() || !revised.empty() || py::len(deleted) > 0;

    py::object identifier =
        gd::check_text(pipeline.attr("identifier"), gd::kDagUpdateName, "identifier");
    update += "{\"identifier\": ";
    append_json_string(update, identifier);
    update += ", \"updated_components\": {\"added\": ";
    append_component_map(update, added);
    update += ", \"revised\": ";
    append_component_map(update, revised);
    update += ", \"deleted\": ";
    append_json(update, deleted);
    update += "}}";
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return false;
  }

  // From here on the event is taken: store, then relay and prune as the usual way does.
  dag_cabinet[kernel_id] = pipeline;
  next->text = std::move(text);
  all[*kernel_key] = std::move(next);
  if (!changed) return true;  // the host ends the request with an empty 200

  answer_after(self, [&] {
    std::string relayed = "{";
    bool first = true;
    for (std::size_t i = 0; i < scan.event.size(); ++i) {
      if (static_cast<int>(i) == msg_at && (values[i].is_none() || py::len(values[i]) == 0)) {
        continue;  // a null or empty msg is left out
      }
      if (!first) relayed += ", ";
      first = false;
      append_json_string(relayed, qb::utf8_text(scan.event[i].key));
      relayed += ": ";
      if (static_cast<int>(i) == scan.successful) {
        relayed += update;
      } else {
        append_json(relayed, values[i]);
      }
    }
    relayed += "}";
    qb::send_to_kernel(socket_handler.attr("registry"), kernel_id,
                       py::str(relayed.data(), relayed.size()));
    self.attr("_remove_unused_kernels_on_cabinet")();
    return true;
  });
  return true;
}

}  // namespace

PYBIND11_MODULE(graph_sync_api, m) {
  qb::init_module(m);

  py::object api_handler = qb::import_attr("jupyter_server.base.handlers", "APIHandler");
  py::object socket_handler =
      qb::import_attr("zeb_quillo.server.handlers.event_socket", "ZEBQuilloWebSocketHandler");
  py::object get_graph_delta_info =
      qb::import_attr("zeb_quillo.server.misc.functions", "get_graph_delta_info");
  py::module_::import("zeb_quillo.server.misc.models.graph_delta");
  py::object pipeline_model =
      qb::import_attr("zeb_quillo_core.misc.models", "ZEBQuilloPipelineModel");

  // Kernel id to its last pipeline. One map for the life of the process, changed in place only,
  // so every module that imported it sees each change.
  py::dict dag_cabinet;
  m.attr("dag_cabinet") = dag_cabinet;

  py::object cls = qb::make_class(
      m, "DAGHandler", py::make_tuple(api_handler),
      "A kernel's pipeline: POST takes one pipeline event for the kernel and relays it to the "
      "kernel's WebSocket connections; GET reads the stored pipeline back as an update in which "
      "every component is added.");

  qb::add_method(
      cls, "_finish_with_result",
      [](py::object self, py::object status_code, py::object result) {
        qb::require_map(result, "result");
        qb::finish_json(self, status_code, result);
      },
      py::arg("status_code"), py::arg("result"));

  qb::add_authenticated_method(
      cls, "get",
      [dag_cabinet, pipeline_model, get_graph_delta_info](py::object self, py::str kernel_id) {
        if (!dag_cabinet.contains(kernel_id)) {
          self.attr("_finish_with_result")(
              qb::http_status("BAD_REQUEST"),
              qb::message_map(
                  qb::concat({py::str("Cannot get dag data in "), kernel_id, py::str(".")})));
          return;
        }
        py::object empty = pipeline_model(py::arg("identifier") = kernel_id);
        py::object update = get_graph_delta_info(empty, dag_cabinet[kernel_id]);
        self.attr("_finish_with_result")(qb::http_status("OK"), update.attr("dict")());
      },
      py::arg("kernel_id"));

  qb::add_authenticated_method(
      cls, "post",
      [dag_cabinet, pipeline_model, get_graph_delta_info, socket_handler](py::object self,
                                                                          py::str kernel_id) {
        if (relay_pipeline_update(self, kernel_id, dag_cabinet, pipeline_model, socket_handler)) {
          return;
        }
        py::object body = self.attr("get_json_body")();
        if (!PyDict_Check(body.ptr())) {
          // Not caught: the host answers with its own 500.
          throw py::type_error("the body of a pipeline event must be a JSON object, not " +
                               qb::type_name(body));
        }
        py::dict event = py::reinterpret_borrow<py::dict>(body);
        for (const char* key : kBodyKeys) {
          if (!event.contains(key)) {
            self.attr("_finish_with_result")(qb::http_status("BAD_REQUEST"),
                                             qb::message_map(qb::missing_body_member(key)));
            return;
          }
        }
        // Refused before anything is stored or relayed: the relayed text would not be JSON, and
        // a NaN never equals itself, so an unchanged pipeline would be relayed again and again.
        // Checked before the types, so a non-finite number is refused the same way wherever it
        // stands, also as the whole value of one of the four keys.
        if (holds_non_finite(event)) {
          self.attr("_finish_with_result")(qb::http_status("BAD_REQUEST"),
                                           qb::message_map(kNonFinite));
          return;
        }
        for (const char* key : {"procedure", "status", "msg"}) {
          if (!qb::is_text_or_null(event[key])) {
            throw py::type_error(std::string("'") + key + "' must be a string or null");
          }
        }
        py::object successful = event["successful"];
        if (!successful.is_none() && !PyDict_Check(successful.ptr())) {
          throw py::type_error("'successful' must be an object or null");
        }

        answer_after(self, [&] {
          py::object msg = event["msg"];
          if (msg.is_none() || py::len(msg) == 0) PyDict_DelItemString(event.ptr(), "msg");

          if (py::object(event["procedure"]).equal(py::str("pipeline:updated")) &&
              py::object(event["status"]).equal(py::str("successful"))) {
            if (successful.is_none()) {
              throw py::type_error("the pipeline of a successful 'pipeline:updated' event is null");
            }
            py::object pipeline = pipeline_model(**successful);
            pipeline.attr("identifier") = kernel_id;
            py::object previous = dag_cabinet.contains(kernel_id)
                                      ? py::object(dag_cabinet[kernel_id])
                                      : pipeline_model(py::arg("identifier") = kernel_id);
            py::object update = get_graph_delta_info(previous, pipeline).attr("dict")();
            event["successful"] = update;  // same place among the keys
            dag_cabinet[kernel_id] = pipeline;
            forget(kernel_id);
            // Nothing changed: no reply of our own, so the host ends the request with an empty
            // 200; nothing is relayed or pruned.
            if (is_empty(update["updated_components"])) return false;
          }

          py::getattr(self, "transmit")(kernel_id, event);
          self.attr("_remove_unused_kernels_on_cabinet")();
          return true;
        });
      },
      py::arg("kernel_id"));

  qb::add_method(cls, "_remove_unused_kernels_on_cabinet", [dag_cabinet](py::object self) {
    py::set running;
    for (py::handle kernel : self.attr("kernel_manager").attr("list_kernels")()) {
      running.add(kernel["id"]);
    }
    // The gone kernels, taken from a copy of the store's keys: looking a key up in the set runs
    // its own hash and comparison.
    py::list gone;
    for (py::handle kernel_id : qb::keys_copy(dag_cabinet)) {
      if (!running.contains(kernel_id)) gone.append(kernel_id);
    }
    forget_stale(dag_cabinet);
    if (gone.empty()) return;

    // Only a folder below the cache root is deleted: the stored folder name comes from the
    // producer's event, and a name pointing elsewhere (or a link leading out of the root) must
    // not make the server delete it. The name's parents are resolved, its last component never:
    // a link there (even one to another kernel's folder inside the root) is left alone, and the
    // removal never follows a link, so it stays within the named folder's own tree. A folder that
    // the server's own work holds (an import's staging folder, a tree set aside) is left to it.
    // The folder is moved aside and removed in the background: a cache's size must not hold the
    // loop.
    py::object os_path = py::module_::import("os.path");
    py::object root = os_path.attr("join")(
        qb::import_attr("zeb_quillo_core.common.utils", "APP_TEMP_DIRECTORY"), "pipelines");
    const std::optional<std::string> root_bytes = qb::fs_path_if_named(root);

    for (py::handle kernel_id : gone) {
      // Reading a folder runs the stored pipeline's code, which may have removed later entries.
      PyObject* found = PyDict_GetItemWithError(dag_cabinet.ptr(), kernel_id.ptr());
      if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        continue;
      }
      const py::object stored = py::reinterpret_borrow<py::object>(found);
      py::object folder = stored.attr("diskcache_dir");
      if (!folder.is_none() && !PyUnicode_Check(folder.ptr())) {
        // Not a name at all: the entry goes all the same, so it cannot fail every later prune.
        drop_entry(dag_cabinet, kernel_id);
        qb::require_text(folder, "diskcache_dir");
      }
      // A name that names no folder here (a NUL byte, text the file system cannot encode)
      // deletes nothing; the entry still goes.
      const std::optional<std::string> named =
          folder.is_none() || !root_bytes ? std::nullopt : qb::fs_path_if_named(folder);
      if (named) {
        py::gil_scoped_release release;
        quillo::native::discard_inside(*root_bytes, *named);
      }
      drop_entry(dag_cabinet, kernel_id);
    }
    forget_stale(dag_cabinet);
  });

  qb::add_transmit(cls, socket_handler);
}
