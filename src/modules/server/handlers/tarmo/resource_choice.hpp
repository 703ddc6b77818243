#pragma once
// The handler template of a platform resource that the user lists and chooses (a workspace, a
// model registry): GET lists the records through the platform client as a bare JSON array, POST
// chooses one by its id, and may do more once the choice is made (the project's dataset mount).
// The client's calls are looked up on the handler's module at each request, so replacing a module
// attribute replaces the call.

#include <Python.h>

#include "quillo/binding/binding.hpp"
#include "quillo/binding/platform.hpp"

namespace quillo::modules {

namespace py = pybind11;
namespace qb = quillo::binding;

struct ResourceChoice {
  const char* class_name;
  const char* list_call;    // client function of GET, no arguments
  const char* record_type;  // schema class of the listed records
  const char* choice_call;  // client function of POST, one named argument
  const char* member;       // body member of POST and the choice call's argument name
  const char* get_doc;
  const char* post_doc;
  // What follows a choice the platform accepted, given the handler, its module and the body:
  // it answers the request itself and returns true where it fails. None by default.
  bool (*after_choice)(py::handle self, py::handle module, const py::dict& body) = nullptr;
};

// Binds the client's names on `m` and makes the handler class there.
inline void define_resource_choice(py::module_& m, const ResourceChoice& choice) {
  py::object api_handler = qb::import_into(m, "jupyter_server.base.handlers", "APIHandler");
  qb::import_into(m, "zeb_quillo.tarmo", choice.list_call);
  qb::import_into(m, "zeb_quillo.tarmo", choice.choice_call);
  qb::import_into(m, "zeb_quillo.tarmo.schemas", choice.record_type);
  qb::import_into(m, "zeb_quillo.server.misc.functions", "parse_tarmo_exception");

  py::object cls = qb::make_class(m, choice.class_name, py::make_tuple(api_handler), nullptr);
  py::object module = m;

  qb::add_platform_finish(cls);

  qb::add_authenticated_method(
      cls, "get",
      [module, choice](py::object self) {
        py::object records;
        auto failure =
            qb::guard_platform_call(module, [&] { records = module.attr(choice.list_call)(); });
        if (failure) return qb::finish_with_failure(self, *failure);
        py::list maps;
        for (py::handle record : records) maps.append(record.attr("to_dict")());
        qb::finish_with_result(self, py::int_(200), maps);
      },
      py::doc(choice.get_doc));

  qb::add_authenticated_method(
      cls, "post",
      [module, choice](py::object self) {
        py::dict members = qb::json_object_body(self.attr("get_json_body")());
        if (!members.contains(choice.member)) {
          qb::finish_with_result(self, py::int_(400),
                                 qb::message_map(qb::missing_body_member(choice.member)));
          return;
        }
        py::object id = qb::platform_choice_id(members[choice.member], choice.member);
        auto failure = qb::guard_platform_call(
            module, [&] { module.attr(choice.choice_call)(py::arg(choice.member) = id); });
        if (failure) return qb::finish_with_failure(self, *failure);
        if (choice.after_choice != nullptr && choice.after_choice(self, module, members)) return;
        py::dict result;
        result["success"] = true;
        qb::finish_with_result(self, py::int_(200), result);
      },
      py::doc(choice.post_doc));
}

}  // namespace quillo::modules
