// zeb_quillo.common.singleton: `SingletonInstance`, a metaclass whose classes have at most one
// instance for the life of the process.

#include <Python.h>

#include "quillo/binding/binding.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;

namespace {

// The class's one instance, made on its first successful construction. The map is reached
// through the class being constructed, so a class with an `_instances` of its own (or a
// base's) keeps its instances there. Nothing is stored when construction fails, so the next
// call tries again. First constructions from two threads at once are not kept apart.
py::object call(py::object cls, py::args args, py::kwargs kwargs) {
  py::object instances = cls.attr("_instances");
  if (!instances.contains(cls)) {
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    instances[cls] = type.attr("__call__")(cls, *args, **kwargs);
  }
  return instances[cls];
}

}  // namespace

PYBIND11_MODULE(singleton, m) {
  qb::init_module(m);

  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  py::object typing = py::module_::import("typing");

  py::dict ns;
  ns["_instances"] = py::dict();
  py::dict annotations;
  annotations["_instances"] =
      typing.attr("Dict")[py::make_tuple(typing.attr("Any"), typing.attr("Any"))];
  ns["__annotations__"] = annotations;

  // Named `cls` rather than `self`: the instance a metaclass method is bound to is the class
  // being constructed. py::is_method would name it "self", so the function is made a method by
  // hand, as Python does for its own functions.
  py::cpp_function fn(&call, py::name("__call__"), py::arg("cls"),
                      py::doc("Returns the class's one instance, constructing it on the first "
                              "call.\n\nChanges to the arguments given for initialisation "
                              "(__init__) do not affect the returned instance: after the first "
                              "construction they are ignored."));
  PyObject* method = PyInstanceMethod_New(fn.ptr());
  if (method == nullptr) throw py::error_already_set();
  ns["__call__"] = py::reinterpret_steal<py::object>(method);

  qb::make_class(m, "SingletonInstance", py::make_tuple(type), "Singleton base class.", ns);
}
