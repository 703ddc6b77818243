#pragma once
// The records of a pipeline update (what changed between two versions of one pipeline), shared
// by the module that exposes them (zeb_quillo.server.misc.models.graph_delta) and the module
// that makes them (zeb_quillo.server.misc.functions). The C++ types are registered with
// pybind11 once, by graph_delta; functions imports graph_delta first and then builds records
// directly in C++.
//
// Every field holds a Python object; the checks here are the records' field types, applied both
// to keyword construction from Python and to the records the diff makes.

#include <pybind11/pybind11.h>

#include <string>

#include "quillo/binding/binding.hpp"

namespace quillo::modules::graph_delta {

namespace py = pybind11;

// One component of a pipeline as a change reports it.
struct DagUpdateComponent {
  py::object identifier;
  py::object name;
  py::object metadata;
  py::object execution_status;
  py::object diskcache_status;
  py::object diskcache_dir;
  py::object summary;
  py::object captured;
  py::object parent_ids;
};

// The changed components of one pipeline: maps from identifier to DagUpdateComponent, and the
// list of deleted identifiers.
struct ComponentUpdate {
  py::object added;
  py::object revised;
  py::object deleted;
};

// The update of one pipeline.
struct DagUpdate {
  py::object identifier;
  py::object updated_components;  // a ComponentUpdate
};

inline constexpr const char* kComponentName = "ZEBQuilloDagUpdateComponentModel";
inline constexpr const char* kComponentUpdateName = "ZEBQuilloComponentUpdateModel";
inline constexpr const char* kDagUpdateName = "ZEBQuilloDagUpdateModel";

// The core library's classes that the fields hold or default to. Kept for the life of the
// process in a heap object that is never freed (a static py::object would be destroyed after
// the interpreter).
struct CoreClasses {
  py::object metadata;          // ZEBQuilloComponentMetadataModel
  py::object summary;           // ZEBQuilloComponentOutputsSummaryModel
  py::object captured;          // ZEBQuilloCapturedModel
  py::object component_status;  // ZEBQuilloComponentStatus
  py::object diskcache_status;  // ZEBQuilloDiskcacheStatus
};

inline const CoreClasses& core() {
  static const CoreClasses* classes = [] {
    py::module_ models = py::module_::import("zeb_quillo_core.misc.models");
    py::module_ misc = py::module_::import("zeb_quillo_core.misc");
    return new CoreClasses{
        models.attr("ZEBQuilloComponentMetadataModel"),
        models.attr("ZEBQuilloComponentOutputsSummaryModel"), models.attr("ZEBQuilloCapturedModel"),
        misc.attr("ZEBQuilloComponentStatus"), misc.attr("ZEBQuilloDiskcacheStatus")};
  }();
  return *classes;
}

// ---- field checks -----------------------------------------------------------------------------

[[noreturn]] inline void refuse(const char* owner, const char* field, const char* expected,
                                py::handle value) {
  throw py::type_error(std::string(owner) + "." + field + " must be " + expected + ", not " +
                       quillo::binding::type_name(value));
}

inline bool is_text(py::handle value) { return PyUnicode_Check(value.ptr()) != 0; }

inline py::object check_text(py::handle value, const char* owner, const char* field) {
  if (!is_text(value)) refuse(owner, field, "str", value);
  return py::reinterpret_borrow<py::object>(value);
}

inline py::object check_optional_text(py::handle value, const char* owner, const char* field) {
  if (!value.is_none() && !is_text(value)) refuse(owner, field, "str or None", value);
  return py::reinterpret_borrow<py::object>(value);
}

inline py::object check_instance(py::handle value, py::handle cls, const char* owner,
                                 const char* field) {
  if (!py::isinstance(value, cls)) {
    refuse(owner, field, py::str(cls.attr("__name__")).cast<std::string>().c_str(), value);
  }
  return py::reinterpret_borrow<py::object>(value);
}

// A list (or tuple) whose elements pass `element`; the record keeps a list of its own. The copy
// appends what iteration yields and never trusts len(): a list changed while it is copied, or a
// subclass whose len() lies, cannot leave a gap.
template <typename Element>
py::object check_list(py::handle value, const char* owner, const char* field, const char* expected,
                      Element element) {
  if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) {
    refuse(owner, field, expected, value);
  }
  py::list out;
  for (py::handle item : value) {
    if (!element(item)) {
      refuse(owner, field, expected, item);
    }
    out.append(item);
  }
  return std::move(out);
}

inline py::object check_captured(py::handle value, const char* owner) {
  py::handle cls = core().captured;
  return check_list(value, owner, "captured", "a list of ZEBQuilloCapturedModel",
                    [cls](py::handle item) { return py::isinstance(item, cls); });
}

inline py::object check_text_list(py::handle value, const char* owner, const char* field) {
  return check_list(value, owner, field, "a list of str", is_text);
}

// ---- map forms --------------------------------------------------------------------------------

inline py::list captured_map(py::handle captured) {
  py::list out;
  for (py::handle item : captured) out.append(item.attr("dict")());
  return out;
}

// ---- use of records -------------------------------------------------------------------------

// Whether `value` is a record of type T whose construction ran. An instance made with
// `__new__` alone (or copied through the default copy protocol) holds no constructed record:
// reading it would touch uninitialised memory.
template <typename T>
bool is_initialised(py::handle value) {
  if (!py::isinstance<T>(value)) return false;
  auto* inst = reinterpret_cast<py::detail::instance*>(value.ptr());
  py::detail::value_and_holder v_h =
      inst->get_value_and_holder(py::detail::get_type_info(typeid(T)), false);
  return v_h && v_h.holder_constructed() && v_h.value_ptr() != nullptr;
}

// The record that `value` holds; TypeError unless it is an initialised record of type T.
template <typename T>
T& record_of_type(py::handle value, const char* owner) {
  if (!is_initialised<T>(value)) {
    if (py::isinstance<T>(value)) {
      throw py::type_error(std::string(owner) +
                           " instance is not initialised (__init__ was not "
                           "called)");
    }
    throw py::type_error(std::string("expected ") + owner + ", not " +
                         quillo::binding::type_name(value));
  }
  auto* inst = reinterpret_cast<py::detail::instance*>(value.ptr());
  return *inst->get_value_and_holder(py::detail::get_type_info(typeid(T))).template value_ptr<T>();
}

// Calls `field(name, value)` for each member of a component record's map form, in declaration
// order: the nested records as their maps, the lists as lists of their own (copies: a map form
// shares no list with its record). The map (to_map) and
// the relay's JSON text of a component are both written from it.
template <typename F>
void each_map_field(const DagUpdateComponent& r, F&& field) {
  field("identifier", r.identifier);
  field("name", r.name);
  field("metadata", r.metadata.attr("dict")());
  field("execution_status", r.execution_status);
  field("diskcache_status", r.diskcache_status);
  field("diskcache_dir", r.diskcache_dir);
  field("summary", r.summary.attr("dict")());
  field("captured", captured_map(r.captured));
  field("parent_ids", quillo::binding::list_copy(r.parent_ids));
}

inline py::dict to_map(const DagUpdateComponent& r) {
  py::dict out;
  each_map_field(r, [&out](const char* name, py::handle value) { out[name] = value; });
  return out;
}

// Walked as a copy of the items: a record's map form runs the models' own code, and the map is
// a record's field, which Python code may change meanwhile.
inline py::dict components_map(py::handle components) {
  py::dict out;
  for (py::handle item : quillo::binding::items_copy(components)) {
    const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    out[pair[0]] = to_map(record_of_type<DagUpdateComponent>(pair[1], kComponentName));
  }
  return out;
}

inline py::dict to_map(const ComponentUpdate& r) {
  py::dict out;
  out["added"] = components_map(r.added);
  out["revised"] = components_map(r.revised);
  out["deleted"] = quillo::binding::list_copy(r.deleted);
  return out;
}

inline py::dict to_map(const DagUpdate& r) {
  py::dict out;
  out["identifier"] = r.identifier;
  out["updated_components"] =
      to_map(record_of_type<ComponentUpdate>(r.updated_components, kComponentUpdateName));
  return out;
}

// ---- the diff's record and comparison (shared by the diff and the relay) ---------------------

// The update record of one component: eight values taken as they are, and the "id" of each of
// its parents in their order.
inline DagUpdateComponent record_of(py::handle component) {
  const char* owner = kComponentName;
  const CoreClasses& classes = core();
  DagUpdateComponent r;
  r.identifier = check_text(component.attr("identifier"), owner, "identifier");
  r.name = check_text(component.attr("name"), owner, "name");
  r.metadata = check_instance(component.attr("metadata"), classes.metadata, owner, "metadata");
  r.execution_status = check_text(component.attr("execution_status"), owner, "execution_status");
  r.diskcache_status = check_text(component.attr("diskcache_status"), owner, "diskcache_status");
  r.diskcache_dir = check_optional_text(component.attr("diskcache_dir"), owner, "diskcache_dir");
  r.summary = check_instance(component.attr("summary"), classes.summary, owner, "summary");
  r.captured = check_captured(component.attr("captured"), owner);
  py::list parent_ids;
  py::str id_key("id");
  for (py::handle parent : component.attr("parents")) {
    py::object id = py::reinterpret_borrow<py::object>(parent)[id_key];
    if (!is_text(id)) refuse(owner, "parent_ids", "a list of str", id);
    parent_ids.append(id);
  }
  r.parent_ids = std::move(parent_ids);
  return r;
}

// Identifier to update record of each component of `pipeline`, a later duplicate replacing the
// earlier one's record at its place.
inline py::dict records_of(py::handle pipeline) {
  py::dict records;
  for (py::handle component : pipeline.attr("graph").attr("components")) {
    DagUpdateComponent r = record_of(component);
    py::object key = r.identifier;
    records[key] = py::cast(std::move(r));
  }
  return records;
}

inline bool equal(py::handle a, py::handle b) {
  const int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (same < 0) throw py::error_already_set();
  return same == 1;
}

// Equality of the two records' map forms, field by field, cheapest first: the nested records
// are turned into their maps only when every plain field is equal.
inline bool same_map(const DagUpdateComponent& a, const DagUpdateComponent& b) {
  if (!equal(a.identifier, b.identifier) || !equal(a.name, b.name) ||
      !equal(a.execution_status, b.execution_status) ||
      !equal(a.diskcache_status, b.diskcache_status) || !equal(a.diskcache_dir, b.diskcache_dir) ||
      !equal(a.parent_ids, b.parent_ids)) {
    return false;
  }
  if (!equal(a.metadata.attr("dict")(), b.metadata.attr("dict")())) return false;
  if (!equal(a.summary.attr("dict")(), b.summary.attr("dict")())) return false;
  return equal(captured_map(a.captured), captured_map(b.captured));
}

// The change from `previous` to `current`, two maps of identifier to update record (as
// records_of makes them): `added(identifier, record)` for each identifier only in `current`,
// `revised(identifier, record)` for each whose record's map form differs from the one before
// (one record object in both maps is unchanged), both in `current`'s order; then
// `deleted(identifier)` for each identifier only in `previous`, in its order. Both maps are walked
// in place while the comparison runs the models' code: they must be the caller's own, maps that
// no Python code can reach (records_of's results, the relay's private maps).
template <typename Added, typename Revised, typename Deleted>
void diff_records(const py::dict& previous, const py::dict& current, Added&& added,
                  Revised&& revised, Deleted&& deleted) {
  for (auto [key, record] : current) {
    PyObject* before = PyDict_GetItemWithError(previous.ptr(), key.ptr());
    if (before == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      added(key, record);
    } else if (before != record.ptr() &&
               !same_map(record_of_type<DagUpdateComponent>(before, kComponentName),
                         record_of_type<DagUpdateComponent>(record, kComponentName))) {
      revised(key, record);
    }
  }
  for (auto [key, record] : previous) {
    (void)record;
    const int present = PyDict_Contains(current.ptr(), key.ptr());
    if (present < 0) throw py::error_already_set();
    if (present == 0) deleted(key);
  }
}

}  // namespace quillo::modules::graph_delta
