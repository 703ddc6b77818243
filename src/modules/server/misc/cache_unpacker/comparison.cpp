// The cache import's comparison of the archive's description with the current pipeline
// (comparison.hpp).

#include "comparison.hpp"

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "formatting.hpp"
#include "outcome.hpp"
#include "quillo/binding/binding.hpp"
#include "quillo/native/json_reader.hpp"

namespace quillo::modules::unpacker {

namespace qb = quillo::binding;
namespace json = quillo::native::json;

namespace {

constexpr const char* kStructure = "Hint: The pipeline structure has changed.";
constexpr const char* kCode = "Hint: The component\u2019s code has changed.";

// What one import may hand to the code formatters: the UTF-8 bytes of the cell code compared
// formatted, both sides of each cell counted, each side as at least kFormatCellMinimum bytes
// (isort and black take about 45 microseconds a byte of plain statements and half a millisecond
// a call here: some 3 s for this much code). Cells that differ beyond it are compared as they
// are.
constexpr std::size_t kFormatBudget = std::size_t{64} << 10;
constexpr std::size_t kFormatCellMinimum = 64;

// Byte strings looked up by string_view without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>()(text);
  }
};
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// Python text from UTF-8 in which a lone surrogate is the three bytes that would encode it, as
// the JSON reader writes escapes.
py::str text_of(std::string_view bytes) {
  PyObject* text =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// The Python text of a string value of the description whose code points `size` counted, written
// straight into the new object: the code needs no copy in between.
py::str string_of(const std::string& text, const json::Value& string, json::CodePoints size) {
  PyObject* made = PyUnicode_New(static_cast<Py_ssize_t>(size.count), size.max);
  if (made == nullptr) throw py::error_already_set();
  py::str out = py::reinterpret_steal<py::str>(made);
  switch (PyUnicode_KIND(made)) {
    case PyUnicode_1BYTE_KIND:
      json::unescape_code_points(text, string, std::span(PyUnicode_1BYTE_DATA(made), size.count));
      break;
    case PyUnicode_2BYTE_KIND:
      json::unescape_code_points(text, string, std::span(PyUnicode_2BYTE_DATA(made), size.count));
      break;
    default:
      json::unescape_code_points(text, string, std::span(PyUnicode_4BYTE_DATA(made), size.count));
  }
  return out;
}

// An empty value of the Python type that a JSON value of `kind` reads as: looking a name up in
// it, or iterating it, fails as it would for the value itself.
py::object empty_of(json::Kind kind) {
  switch (kind) {
    case json::Kind::kObject:
      return py::dict();
    case json::Kind::kArray:
      return py::list();
    case json::Kind::kString:
      return py::str("");
    case json::Kind::kInteger:
      return py::int_(0);
    case json::Kind::kFloat:
      return py::float_(0.0);
    case json::Kind::kTrue:
      return py::bool_(true);
    case json::Kind::kFalse:
      return py::bool_(false);
    case json::Kind::kNull:
      break;
  }
  return py::none();
}

std::string_view span_of(const std::string& text, const json::Value& value) {
  return std::string_view(text).substr(value.begin, value.end - value.begin);
}

// A scalar (a number, true, false, null) as Python's json reads it.
py::object scalar_of(const std::string& text, const json::Value& value) {
  return qb::import_attr("json", "loads")(py::str(std::string(span_of(text, value))));
}

// ---- the archived parents ---------------------------------------------------------------------

// A "parent_ids" value of the description that is a JSON array, object or string: what iterating
// it gives in Python (its elements, its keys, its characters), read from the text only when
// asked.
struct ArchivedIds {
  std::shared_ptr<const std::string> text;
  json::Value value;

  // Every element as Python reads it.
  py::list elements() const {
    py::list out;
    if (value.kind == json::Kind::kString) {
      for (py::handle c : text_of(json::unescape(*text, value))) out.append(c);
      return out;
    }
    if (value.kind == json::Kind::kObject) {
      // Its keys, each once, as a dict holds them.
      py::dict keys;
      json::each_element(*text, value, [&](const json::Value& key) {
        keys[text_of(json::unescape(*text, key))] = py::none();
      });
      return qb::list_copy(keys);
    }
    json::each_element(*text, value, [&](const json::Value& element) {
      switch (element.kind) {
        case json::Kind::kString:
          out.append(text_of(json::unescape(*text, element)));
          break;
        case json::Kind::kArray:
        case json::Kind::kObject:
          out.append(empty_of(element.kind));
          break;
        default:
          out.append(scalar_of(*text, element));
      }
    });
    return out;
  }

  // Raises the TypeError that set() raises for an element that cannot be hashed (a list or a
  // dict in a JSON array), at the first one.
  void check_hashable() const {
    if (value.kind != json::Kind::kArray) return;
    std::optional<json::Kind> unhashable;
    {
      py::gil_scoped_release release;
      json::each_element(*text, value, [&](const json::Value& element) {
        if (!unhashable &&
            (element.kind == json::Kind::kArray || element.kind == json::Kind::kObject)) {
          unhashable = element.kind;
        }
      });
    }
    if (unhashable) {
      throw py::type_error(std::string("unhashable type: '") + json::python_type_name(*unhashable) +
                           "'");
    }
  }

  // Whether the elements, as a set, equal the set of `current` (the UTF-8 bytes of text
  // identifiers; a lone surrogate as the three bytes that would encode it). Needs no interpreter
  // lock; elements that are not text equal no text.
  bool same_as(const std::vector<std::string>& current) const {
    TextMap<std::size_t> index;
    for (const std::string& id : current) index.emplace(id, index.size());
    std::vector<bool> found(index.size(), false);
    bool differs = false;
    const auto take = [&](std::string_view element) {
      const auto it = index.find(element);
      if (it == index.end()) {
        differs = true;
      } else {
        found[it->second] = true;
      }
    };
    if (value.kind == json::Kind::kString) {
      // The characters of the text, each as its UTF-8 bytes.
      const std::string chars = json::unescape(*text, value);
      for (std::size_t at = 0; at < chars.size() && !differs;) {
        const auto lead = static_cast<unsigned char>(chars[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        take(std::string_view(chars).substr(at, length));
        at += length;
      }
    } else {
      json::each_element(*text, value, [&](const json::Value& element) {
        if (differs) return;
        if (element.kind != json::Kind::kString) {
          differs = true;
          return;
        }
        take(json::unescape(*text, element));
      });
    }
    if (differs) return false;
    for (const bool f : found) {
      if (!f) return false;
    }
    return true;
  }
};

// The "id" values of the current parents, in order, as the comparison reads them; a parent
// without one is Ellipsis in its place. `missing` tells whether there was such a parent.
py::tuple current_ids_of(py::handle current_parents, bool& missing) {
  py::str id_key("id");
  py::list ids;
  missing = false;
  for (py::handle parent : qb::list_copy(current_parents)) {
    try {
      ids.append(py::reinterpret_borrow<py::object>(parent)[id_key]);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_KeyError)) throw;
      ids.append(py::ellipsis());
      missing = true;
    }
  }
  return py::tuple(ids);
}

// Whether the archived parents equal the current ones as sets, as Python compares
// set(archived) with the set of the current parents' "id" values; raises what those raise. The
// current "id" values it read are left in `read` (also where it then raises for a missing one).
bool same_parents(py::handle archived, py::handle current_parents, py::object& read) {
  const bool archived_ids = py::isinstance<ArchivedIds>(archived);
  std::optional<py::set> archived_set;
  if (archived_ids) {
    archived.cast<const ArchivedIds&>().check_hashable();
  } else {
    archived_set.emplace(py::reinterpret_borrow<py::object>(archived));
  }
  bool missing = false;
  const py::tuple current = current_ids_of(current_parents, missing);
  read = current;
  if (missing) throw py::key_error("id");
  if (!archived_ids) return archived_set->equal(py::set(current));
  const ArchivedIds& ids = archived.cast<const ArchivedIds&>();
  bool all_text = true;
  for (py::handle id : current) all_text = all_text && PyUnicode_CheckExact(id.ptr());
  if (all_text) {
    std::vector<std::string> bytes;
    for (py::handle id : current) bytes.push_back(qb::utf8_bytes_with_surrogates(id));
    py::gil_scoped_release release;
    return ids.same_as(bytes);
  }
  return py::set(ids.elements()).equal(py::set(current));
}

// Whether two readings of a component's parents' "id" values are the same set (a reading that
// cannot be made a set counts as different unless it is the same sequence).
bool same_id_set(py::handle before, py::handle now) {
  if (before.equal(now)) return true;
  PyObject* a = PyFrozenSet_New(before.ptr());
  PyObject* b = a != nullptr ? PyFrozenSet_New(now.ptr()) : nullptr;
  if (b == nullptr) {
    Py_XDECREF(a);
    PyErr_Clear();  // an element that cannot be hashed
    return false;
  }
  const py::object set_a = py::reinterpret_steal<py::object>(a);
  const py::object set_b = py::reinterpret_steal<py::object>(b);
  return set_a.equal(set_b);
}

// ---- the comparison -----------------------------------------------------------------------------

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

// Sets the texts of a mismatch; the status becomes 400.
void mismatch(py::handle self, const char* text) { set_outcome(self, 400, py::str(text)); }

// Sorts the hashes and drops repeats; returns how many are left.
std::size_t sort_distinct(std::vector<std::uint64_t>& hashes) {
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  return hashes.size();
}

[[noreturn]] void raise_runtime_error(const std::string& text) {
  PyErr_SetObject(PyExc_RuntimeError, qb::fs_text(text).ptr());
  throw py::error_already_set();
}

}  // namespace

std::uint64_t description_key_hash(std::string_view utf8) {
  // wyhash's construction: 16 bytes at a time folded into the state by a 64x64->128-bit multiply
  // whose halves are xored, the last 1 to 16 bytes (two words that may overlap) and the length
  // folded in at the end.
  constexpr std::uint64_t kSeed = 0xa0761d6478bd642full;
  constexpr std::uint64_t kMix = 0xe7037ed1a0b428dbull;
  constexpr std::uint64_t kEnd = 0x8ebc6af09c88c6e3ull;
  const auto fold = [](std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  };
  const auto word = [](const char* at, std::size_t length) {
    std::uint64_t value = 0;
    std::memcpy(&value, at, length);
    return value;
  };
  const char* p = utf8.data();
  std::size_t left = utf8.size();
  std::uint64_t state = fold(kSeed ^ utf8.size(), kMix);
  for (; left > 16; p += 16, left -= 16) state = fold(word(p, 8) ^ kMix, word(p + 8, 8) ^ state);
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (left >= 8) {
    a = word(p, 8);
    b = word(p + left - 8, 8);
  } else {
    a = word(p, left);
  }
  return fold(kEnd ^ utf8.size(), fold(a ^ kMix, b ^ state));
}

Description read_description(std::shared_ptr<const std::string> text, py::handle identifiers) {
  TextMap<bool> wanted;
  for (py::handle key : qb::list_copy(identifiers)) {
    if (PyUnicode_Check(key.ptr())) wanted.emplace(qb::utf8_bytes_with_surrogates(key), true);
  }
  py::module_ sys = py::module_::import("sys");
  json::Limits limits;
  limits.max_depth = sys.attr("getrecursionlimit")().cast<std::size_t>();
  limits.max_int_digits = py::hasattr(sys, "get_int_max_str_digits")
                              ? sys.attr("get_int_max_str_digits")().cast<std::size_t>()
                              : 0;
  limits.trailing_comma_message = PY_VERSION_HEX >= 0x030D0000;

  // What the comparison reads of each shared entry and every key's hash, found in the one pass
  // that checks the text, with the lock released: an upload makes an entry as large as the
  // description.
  static constexpr std::string_view kFields[] = {"parent_ids", "component_cell_code"};
  struct Picked {
    std::string key;
    json::Value value;
    std::optional<json::Value> ids;
    std::optional<json::Value> code;
    json::CodePoints code_size;  // where the code is text
  };
  json::Value top;
  std::vector<Picked> picked;
  Description description;
  std::vector<std::uint64_t>& hashes = description.key_hashes;
  std::exception_ptr refused;
  {
    py::gil_scoped_release release;
    try {
      TextMap<std::size_t> index;  // a shared key's place in `picked`
      std::size_t distinct = 0;    // how many of `hashes`, from the start, are sorted and distinct
      top = json::read_object(*text, limits, kFields, [&](const json::ObjectMember& member) {
        hashes.push_back(description_key_hash(member.key));
        // Made distinct again whenever it has doubled: many repeats of a few keys take no more
        // room than twice the distinct ones.
        if (hashes.size() >= 2 * distinct + 4096) distinct = sort_distinct(hashes);
        if (wanted.find(member.key) == wanted.end()) return;
        auto [at, first] = index.try_emplace(std::string(member.key), picked.size());
        if (first) picked.push_back(Picked{std::string(member.key), {}, {}, {}, {}});
        Picked& entry = picked[at->second];
        entry.value = member.value;
        entry.ids = member.fields[0];
        entry.code = member.fields[1];
      });
      sort_distinct(hashes);
      for (Picked& entry : picked) {
        if (entry.code && entry.code->kind == json::Kind::kString) {
          entry.code_size = json::code_points(*text, *entry.code);
        }
      }
    } catch (...) {
      refused = std::current_exception();
    }
  }
  if (refused) {
    try {
      std::rethrow_exception(refused);
    } catch (const json::NotUtf8& e) {
      // Python's own wording: decoding stops at the first bad sequence, whose bytes all lie
      // within four of where it begins.
      const std::size_t end = std::min(text->size(), e.offset() + 4);
      PyObject* decoded =
          PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(end), "strict");
      Py_XDECREF(decoded);
      if (decoded == nullptr) throw py::error_already_set();
      throw py::value_error("pipeline.json is not UTF-8 text");
    } catch (const json::TooDeep& e) {
      PyErr_SetString(PyExc_RecursionError, e.what());
      throw py::error_already_set();
    } catch (const json::IntegerTooLong& e) {
      throw py::value_error("Exceeds the limit (" + std::to_string(limits.max_int_digits) +
                            " digits) for integer string conversion: value has " +
                            std::to_string(e.digits()) +
                            " digits; use sys.set_int_max_str_digits() to increase the limit");
    } catch (const json::DecodeError& e) {
      throw py::value_error(e.what());  // json's own wording, as its JSONDecodeError words it
    }
  }
  if (top.kind != json::Kind::kObject) {
    throw py::type_error(std::string("pipeline.json must hold a JSON object, not ") +
                         json::python_type_name(top.kind));
  }

  py::str parent_ids_key("parent_ids");
  py::str code_key("component_cell_code");
  py::dict& cached = description.cached;
  // Thousands of entries of kilobytes of code each: the event loop gets its turns meanwhile.
  qb::LockSharing sharing;
  for (const Picked& entry : picked) {
    sharing.round();
    if (entry.value.kind != json::Kind::kObject) {
      cached[text_of(entry.key)] = empty_of(entry.value.kind);
      continue;
    }
    py::dict fields;
    if (const auto& ids = entry.ids) {
      if (ids->kind == json::Kind::kArray || ids->kind == json::Kind::kObject ||
          ids->kind == json::Kind::kString) {
        fields[parent_ids_key] = py::cast(ArchivedIds{text, *ids});
      } else {
        fields[parent_ids_key] = scalar_of(*text, *ids);
      }
    }
    if (const auto& code = entry.code) {
      if (code->kind == json::Kind::kString) {
        fields[code_key] = string_of(*text, *code, entry.code_size);
      } else if (code->kind == json::Kind::kArray || code->kind == json::Kind::kObject) {
        fields[code_key] = empty_of(code->kind);
      } else {
        fields[code_key] = scalar_of(*text, *code);
      }
    }
    cached[text_of(entry.key)] = fields;
  }
  return description;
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

  // The checks of each shared component in the order of the description. What each reads is read
  // first, up to the first failure, which ends the comparison where it stands in that order; code
  // that differs as text and fits the budget is formatted, all of it in one formatting process,
  // and the outcomes are then taken in order.
  struct Check {
    bool structure_differs = false;
    enum { kSame, kDiffers, kFormatted } code = kSame;
    std::size_t pair = 0;
  };
  std::vector<Check> checks;
  std::exception_ptr failure;  // where reading the next shared component failed
  py::list pairs;
  py::str parent_ids_key("parent_ids");
  py::str code_key("component_cell_code");
  FormatBudget budget;
  // What is read of each shared current component, for the check at the import's turn: its
  // "id" values of parents and its code, each where it was read (None where it was not).
  py::dict compared;
  self.attr("_compared") = compared;
  qb::LockSharing sharing;
  for (py::handle item : items) {
    sharing.round();
    py::object key = item[py::int_(0)];
    py::object value = item[py::int_(1)];
    bool held = false;
    py::object read_parents = py::none();  // the parents' "id" values, once read
    py::object read_code = py::none();
    bool code_read = false;
    try {
      if (!quillo_pipeline.contains(key)) continue;
      held = true;
      py::object current = quillo_pipeline[key];
      Check check;
      py::object archived_ids = value[parent_ids_key];
      check.structure_differs = !same_parents(archived_ids, current.attr("parents"), read_parents);
      py::object archived_code = code_text(value[code_key], key, "cached");
      read_code = current.attr("code");
      code_read = true;
      py::object current_code = code_text(read_code, key, "current");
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
    } catch (...) {
      failure = std::current_exception();
    }
    // (parents read, their "id" values, code read, the code)
    if (held) {
      compared[key] = py::make_tuple(!read_parents.is_none(), read_parents, code_read, read_code);
    }
    if (failure) break;
  }

  const FormatAnswers answers = format_and_compare(module, pairs);
  for (const Check& check : checks) {
    if (check.structure_differs) mismatch(self, kStructure);
    if (check.code == Check::kSame) continue;
    bool differs = true;
    if (check.code == Check::kFormatted) {
      if (check.pair < answers.same.size()) {
        differs = !answers.same[check.pair];
      } else if (answers.end == FormatAnswers::End::kFormatterError ||
                 answers.end == FormatAnswers::End::kFailed) {
        raise_runtime_error(answers.text);
      }
    }
    if (differs) mismatch(self, kCode);
  }
  if (failure) std::rethrow_exception(failure);
}

namespace {

// A name made once and kept for the life of the process (never freed: no destructor runs after
// the interpreter).
PyObject* interned(const char* text) {
  PyObject* name = PyUnicode_InternFromString(text);
  if (name == nullptr) throw py::error_already_set();
  return name;
}

py::object attribute(py::handle of, PyObject* name) {
  PyObject* value = PyObject_GetAttr(of.ptr(), name);
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

}  // namespace

bool fits_still(py::handle compared, const std::vector<std::uint64_t>& key_hashes,
                py::handle pipeline) {
  if (compared.is_none()) return true;  // the description was never compared with a pipeline
  qb::require_map(compared, "compared");
  static PyObject* const identifier_name = interned("identifier");
  static PyObject* const parents_name = interned("parents");
  static PyObject* const code_name = interned("code");
  const py::list components =
      qb::list_copy(pipeline.attr("graph").attr("components"));
  // From the last: a later duplicate replaces an earlier one, as in the import's components map.
  py::set seen;
  std::size_t held = 0;
  for (Py_ssize_t i = PyList_GET_SIZE(components.ptr()); i-- > 0;) {
    const py::handle component = PyList_GET_ITEM(components.ptr(), i);
    try {
      const py::object identifier = attribute(component, identifier_name);
      if (seen.contains(identifier)) continue;
      seen.add(identifier);
      PyObject* found = PyDict_GetItemWithError(compared.ptr(), identifier.ptr());
      if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        // Not held then: it must not be one the description describes.
        if (PyUnicode_Check(identifier.ptr()) &&
            std::binary_search(key_hashes.begin(), key_hashes.end(),
                               description_key_hash(qb::utf8_bytes_with_surrogates(identifier)))) {
          return false;
        }
        continue;
      }
      ++held;
      // (parents read, their "id" values, code read, the code), held here: what runs below may
      // change the map it came from. Anything else was not recorded by the comparison.
      const py::object reading = py::reinterpret_borrow<py::object>(found);
      if (!PyTuple_CheckExact(reading.ptr()) || PyTuple_GET_SIZE(reading.ptr()) != 4) {
        return false;
      }
      const py::tuple read = py::reinterpret_borrow<py::tuple>(reading);
      bool missing = false;
      if (read[0].ptr() == Py_True &&
          !same_id_set(read[1], current_ids_of(attribute(component, parents_name), missing))) {
        return false;
      }
      if (read[2].ptr() == Py_True &&
          !py::object(read[3]).equal(attribute(component, code_name))) {
        return false;
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      return false;  // what was read cannot be read alike any more
    }
  }
  return held == static_cast<std::size_t>(py::len(compared));
}

void add_archived_ids(py::module_& m) {
  py::class_<ArchivedIds>(m, "_ArchivedIds",
                          "The parent identifiers of a component in an imported description, "
                          "read from its text when iterated.")
      .def("__iter__", [](const ArchivedIds& ids) { return py::iter(ids.elements()); });
}

}  // namespace quillo::modules::unpacker
