// zeb_quillo.server.misc.models.graph_delta: the records of a pipeline update. Each is a
// declarative record: keyword construction, required fields, a fresh default per record, typed
// attributes, and `dict()`, its map form with the fields in declaration order.

#include "graph_delta.hpp"

#include <Python.h>

#include <string>
#include <vector>

#include "quillo/binding/binding.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;
namespace gd = quillo::modules::graph_delta;

namespace {

// One field of a record type T: its name, where it lives, its check and its default (none for a
// required field).
template <typename T>
struct Field {
  const char* name;
  py::object T::* member;
  py::object (*check)(py::handle value);
  // Called once per record, so no two records share one default list or dict; null marks the field
  // as required.
  py::object (*fresh_default)();
};

template <typename T>
using Fields = std::vector<Field<T>>;

// Checks every keyword before setting any field, so an unknown name fails with nothing built. Then
// it fills the fields in declaration order: a given value passes through its check, a missing one
// gets its fresh default, and a missing required one raises TypeError. Example: ComponentUpdate
// built with added={} gets a new empty dict for revised and a new empty list for deleted.
template <typename T>
T from_keywords(const char* owner, const Fields<T>& fields, const py::kwargs& kwargs) {
  for (auto [key, value] : kwargs) {
    (void)value;
    bool known = false;
    // Compared as Python strings, so the key is matched by its text.
    for (const Field<T>& f : fields) known = known || py::str(key).equal(py::str(f.name));
    if (!known) {
      throw py::type_error(std::string(owner) + " got an unexpected keyword argument '" +
                           py::str(key).cast<std::string>() + "'");
    }
  }
  // The py::object members start null; each is either filled below or a TypeError leaves before
  // the record is returned.
  T record;
  for (const Field<T>& f : fields) {
    if (kwargs.contains(f.name)) {
      record.*(f.member) = f.check(kwargs[f.name]);
    } else if (f.fresh_default != nullptr) {
      record.*(f.member) = f.fresh_default();
    } else {
      throw py::type_error(std::string(owner) + " missing required keyword argument '" + f.name +
                           "'");
    }
  }
  return record;
}

// Keyword constructor, typed read-write attributes, `dict`, `__eq__` (by map form) and
// `__repr__`.
template <typename T>
void define_record(py::class_<T>& cls, const char* owner, const Fields<T>& fields) {
  // The field table is captured by value because the vector passed in is a temporary of the
  // module's init, gone once define_record returns.
  cls.def(py::init([owner, fields](const py::kwargs& kwargs) {
    return from_keywords<T>(owner, fields, kwargs);
  }));
  // Every method takes the instance as a Python object and reaches the record through
  // record_of_type, which refuses an instance whose construction never ran.
  for (const Field<T>& f : fields) {
    // Copied out of the Field for the same reason: the lambdas outlive the table that was passed
    // in.
    auto member = f.member;
    auto check = f.check;
    cls.def_property(
        f.name,
        [member, owner](py::handle self) { return gd::record_of_type<T>(self, owner).*member; },
        [member, check, owner](py::handle self, py::object value) {
          // The setter runs the field's construction check, so assignment cannot give a field a
          // type that keyword construction would refuse.
          T& record = gd::record_of_type<T>(self, owner);
          record.*member = check(value);
        });
  }
  cls.def(
      "dict", [owner](py::handle self) { return gd::to_map(gd::record_of_type<T>(self, owner)); },
      "The record as a map, fields in declaration order, nested records as their maps.");
  // Checking self first makes an uninitialised self a TypeError. Another type yields
  // NotImplemented, so Python can try the reflected comparison. An uninitialised instance of T as
  // `other` raises TypeError from record_of_type.
  cls.def("__eq__", [owner](py::handle self, py::object other) -> py::object {
    const T& record = gd::record_of_type<T>(self, owner);
    if (!py::isinstance<T>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    // Comparing map forms means nested models count as equal when their dict() results are equal,
    // not only when they are the same object.
    return py::bool_(gd::to_map(record).equal(gd::to_map(gd::record_of_type<T>(other, owner))));
  });
  // Builds text such as ZEBQuilloComponentUpdateModel(added={}, revised={}, deleted=[]), each
  // value shown by its own repr.
  cls.def("__repr__", [owner, fields](py::handle self) {
    const T& record = gd::record_of_type<T>(self, owner);
    py::str text(std::string(owner) + "(");
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) text = py::str(text + py::str(", "));
      text = py::str(text + py::str(std::string(fields[i].name) + "=") +
                     py::repr(record.*(fields[i].member)));
    }
    return py::str(text + py::str(")"));
  });
}

// Each call makes a new object, which gives every record its own default.
py::object fresh_list() { return py::list(); }
py::object fresh_dict() { return py::dict(); }
py::object fresh_none() { return py::none(); }

// `added` and `revised`: a map from component identifier to component record.
py::object check_components(py::handle v, const char* field) {
  const char* owner = gd::kComponentUpdateName;
  // PyDict_Check also accepts dict subclasses; the result is always a plain dict.
  if (!PyDict_Check(v.ptr())) {
    gd::refuse(owner, field, "a dict of str to ZEBQuilloDagUpdateComponentModel", v);
  }
  py::dict out;
  // Walked as a copy of the items: storing a key runs its own hash, which may change `v`.
  for (py::handle item : qb::items_copy(v)) {
    const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::handle key = pair[0];
    py::handle record = pair[1];
    if (!gd::is_text(key)) gd::refuse(owner, field, "a dict with str keys", key);
    // Refused here so that later calls to dict(), __eq__ and the diff never meet a component whose
    // construction did not run.
    if (!gd::is_initialised<gd::DagUpdateComponent>(record)) {
      gd::refuse(owner, field, "a dict of initialised ZEBQuilloDagUpdateComponentModel", record);
    }
    out[key] = record;
  }
  // A new dict holding the caller's record objects themselves, so later changes to the caller's
  // map do not reach this record.
  return std::move(out);
}

}  // namespace

PYBIND11_MODULE(graph_delta, m) {
  qb::init_module(m);
  m.doc() = "Records of a pipeline update: what changed between two versions of one pipeline.";
  // Called here so that a failure to import the core library surfaces when this module is
  // imported, not on the first record.
  gd::core();  // the core library's records and status values, imported once

  using C = gd::DagUpdateComponent;
  // Static, so the captureless check lambdas below, which must convert to plain function pointers,
  // can still name it.
  static const char* kC = gd::kComponentName;
  py::class_<C> component(m, kC, "One component of a pipeline as a change reports it.");
  define_record<C>(
      component, kC,
      {
          {"identifier", &C::identifier,
           [](py::handle v) { return gd::check_text(v, kC, "identifier"); }, nullptr},
          {"name", &C::name, [](py::handle v) { return gd::check_text(v, kC, "name"); }, nullptr},
          {"metadata", &C::metadata,
           [](py::handle v) { return gd::check_instance(v, gd::core().metadata, kC, "metadata"); },
           [] { return gd::core().metadata(); }},
          {"execution_status", &C::execution_status,
           [](py::handle v) { return gd::check_text(v, kC, "execution_status"); },
           [] { return py::object(gd::core().component_status.attr("INVALID")); }},
          {"diskcache_status", &C::diskcache_status,
           [](py::handle v) { return gd::check_text(v, kC, "diskcache_status"); },
           [] { return py::object(gd::core().diskcache_status.attr("UNCACHED")); }},
          {"diskcache_dir", &C::diskcache_dir,
           [](py::handle v) { return gd::check_optional_text(v, kC, "diskcache_dir"); },
           fresh_none},
          {"summary", &C::summary,
           [](py::handle v) { return gd::check_instance(v, gd::core().summary, kC, "summary"); },
           [] { return gd::core().summary(); }},
          {"captured", &C::captured, [](py::handle v) { return gd::check_captured(v, kC); },
           fresh_list},
          {"parent_ids", &C::parent_ids,
           [](py::handle v) { return gd::check_text_list(v, kC, "parent_ids"); }, fresh_list},
      });

  using U = gd::ComponentUpdate;
  static const char* kU = gd::kComponentUpdateName;
  py::class_<U> update(m, kU, "The added, revised and deleted components of one pipeline.");
  define_record<U>(
      update, kU,
      {
          {"added", &U::added, [](py::handle v) { return check_components(v, "added"); },
           fresh_dict},
          {"revised", &U::revised, [](py::handle v) { return check_components(v, "revised"); },
           fresh_dict},
          {"deleted", &U::deleted,
           [](py::handle v) { return gd::check_text_list(v, kU, "deleted"); }, fresh_list},
      });

  using D = gd::DagUpdate;
  static const char* kD = gd::kDagUpdateName;
  py::class_<D> dag_update(m, kD, "The update of one pipeline.");
  define_record<D>(dag_update, kD,
                   {
                       {"identifier", &D::identifier,
                        [](py::handle v) { return gd::check_text(v, kD, "identifier"); }, nullptr},
                       {"updated_components", &D::updated_components,
                        [](py::handle v) {
                          // The ComponentUpdate object is stored as passed, not copied, so this
                          // record and the caller share it.
                          if (!gd::is_initialised<U>(v)) {
                            gd::refuse(kD, "updated_components",
                                       "an initialised ZEBQuilloComponentUpdateModel", v);
                          }
                          return py::reinterpret_borrow<py::object>(v);
                        },
                        [] { return py::cast(U{py::dict(), py::dict(), py::list()}); }},
                   });
}
