// zeb_quillo.server.handlers.tarmo.tarmo_account_api: the user's account on the Tarmo platform.
// User info reports the signed-in user, login signs in (and refuses, with a logout, an account
// whose first joined workspace gives no "admin" or "member" role), logout signs out. The login
// state lives in the platform client's settings object; this module keeps none. The client's
// names are module attributes, looked up at each request.

#include <Python.h>

#include <string>

#include "quillo/binding/binding.hpp"
#include "quillo/binding/platform.hpp"

namespace py = pybind11;
namespace qb = quillo::binding;

namespace {

constexpr const char* kTokenInvalid = "Tarmo token is invalid.";
constexpr const char* kCredentialsInvalid = "Email or password is invalid.";
constexpr const char* kTokenLimit = "Allowed API token limit exceeded.";
constexpr const char* kNotAuthorized =
    "The account you entered does not have proper authorization to access target Tarmo system";
constexpr const char* kLoginKeys[] = {"tarmo_url", "email", "password"};

bool is_text(py::handle value, const char* text) {
  return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

int status_number(py::handle status) {
  return py::int_(py::reinterpret_borrow<py::object>(status));
}

// The text of a platform-call failure in user info and logout: a refused token reads as one.
py::object token_failure_text(const qb::PlatformFailure& failure) {
  if (failure.kind == qb::PlatformFailureKind::Request) {
    const int status = status_number(failure.status);
    if (status == 400 || status == 422) return py::str(kTokenInvalid);
  }
  return failure.text;
}

// The text of a failed login call.
py::object login_failure_text(const qb::PlatformFailure& failure) {
  if (failure.kind != qb::PlatformFailureKind::Request) return failure.text;
  const int status = status_number(failure.status);
  if (status == 422) return py::str(kCredentialsInvalid);
  if (status != 400) return failure.text;
  // The platform's error object names why it refused; a text that is no JSON object is not
  // answered here (the host's own 500).
  py::object body = qb::import_attr("json", "loads")(failure.text);
  if (!PyDict_Check(body.ptr()))
    throw py::type_error("The platform's error body is not an object.");
  py::dict members = body;
  py::object code = members.contains("code") ? py::object(members["code"]) : py::object(py::none());
  if (is_text(code, "NotFoundError.USER_NOT_FOUND") ||
      is_text(code, "AuthenticationError.INVALID_USERNAME_OR_PASSWORD")) {
    return py::str(kCredentialsInvalid);
  }
  if (is_text(code, "ResourceError.API_TOKEN_LIMIT_EXCEEDED")) return py::str(kTokenLimit);
  return members.contains("message") ? py::object(members["message"]) : py::object(py::none());
}

// The login body parsed as JSON, or None when it is empty. It answers a body that is not JSON
// with the host's own 400 reply, but unlike the host's reader it never logs the body, which
// holds a password.
py::object login_body(py::handle self) {
  py::bytes raw = self.attr("request").attr("body");
  if (PyBytes_GET_SIZE(raw.ptr()) == 0) return py::none();
  try {
    return qb::import_attr("json", "loads")(raw.attr("strip")().attr("decode")("utf-8"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;  // JSON and UTF-8 errors are ValueErrors
  }
  throw qb::HttpError(400, "Invalid JSON in body of request");
}

// Whether the role that the first joined workspace gives may use the product.
bool role_allowed(py::handle first_workspace) {
  py::object role = first_workspace.attr("get")("workspace_role", "viewer");
  return is_text(role, "admin") || is_text(role, "member");
}

}  // namespace

PYBIND11_MODULE(tarmo_account_api, m) {
  qb::init_module(m);
  py::options options;
  options.disable_function_signatures();

  py::object api_handler = qb::import_attr("jupyter_server.base.handlers", "APIHandler");
  py::object info_handler =
      qb::import_attr("zeb_quillo.server.handlers.info.groundwork", "BaseInfoHandler");
  m.attr("APIHandler") = api_handler;
  m.attr("BaseInfoHandler") = info_handler;
  m.attr("tarmo_settings") = qb::import_attr("zeb_quillo.tarmo.settings", "settings");
  m.attr("tarmo_get_user_profile") =
      qb::import_attr("zeb_quillo.tarmo.users.methods", "get_user_profile");
  m.attr("tarmo_login") = qb::import_attr("zeb_quillo.tarmo.users.methods", "login");
  m.attr("tarmo_logout") = qb::import_attr("zeb_quillo.tarmo.users.methods", "logout");
  qb::import_into(m, "zeb_quillo.tarmo.workspaces.methods", "get_joined_workspaces");
  for (const char* name : {"TokenInfo", "UserInfo", "WorkspaceInfo"}) {
    qb::import_into(m, "zeb_quillo.tarmo.schemas", name);
  }
  qb::import_into(m, "zeb_quillo.server.misc.functions", "parse_tarmo_exception");
  py::object module = m;

  // ---- user info ------------------------------------------------------------------------------
  py::object info =
      qb::make_class(m, "ZEBTarmoUserInfoHandler", py::make_tuple(info_handler), nullptr);
  qb::add_method(info, "_get_info", [module](py::object self) -> py::tuple {
    (void)self;
    py::object settings = module.attr("tarmo_settings");
    py::object server = settings.attr("TARMO_API_SERVER_URL");
    py::object token = settings.attr("TOKEN");
    py::object sdk_token = settings.attr("TARMO_SDK_TOKEN");
    py::object workspace_id = settings.attr("TARMO_WORKSPACE_ID");
    py::object project_id = settings.attr("TARMO_PROJECT_ID");
    if (qb::setting_unset(server) || (qb::setting_unset(token) && qb::setting_unset(sdk_token)) ||
        qb::setting_unset(workspace_id) || qb::setting_unset(project_id)) {
      return py::make_tuple(200, py::dict());
    }

    py::object profile;
    auto failure =
        qb::guard_platform_call(module, [&] { profile = module.attr("tarmo_get_user_profile")(); });
    if (failure)
      return py::make_tuple(failure->status, qb::message_map(token_failure_text(*failure)));

    py::object result = profile.attr("kwargs");
    result["tarmo_url"] =
        py::str(settings.attr("TARMO_API_PROTOCOL")) + py::str("://") + py::str(server);
    result["tarmo_token"] = qb::setting_unset(token) ? sdk_token : token;
    result["tarmo_workspace_id"] = workspace_id;
    result["tarmo_project_id"] = project_id;
    return py::make_tuple(200, result);
  });

  // ---- login ----------------------------------------------------------------------------------
  py::object login =
      qb::make_class(m, "ZEBTarmoUserLoginHandler", py::make_tuple(api_handler), nullptr);
  qb::add_platform_finish(login);
  qb::add_authenticated_method(
      login, "post",
      [module](py::object self) {
        py::dict members = qb::json_object_body(login_body(self));
        // Every key is looked for first, in this order, so a missing key is named whatever the
        // others hold; then each value must be text (or null, which the client refuses).
        for (const char* key : kLoginKeys) {
          if (!members.contains(key)) {
            return qb::finish_with_result(self, py::int_(400),
                                          qb::message_map(qb::missing_body_member(key)));
          }
        }
        py::list values;
        for (const char* key : kLoginKeys) {
          py::object value = members[key];
          if (!qb::is_text_or_null(value)) {
            return qb::finish_with_result(self, py::int_(400),
                                          qb::message_map(qb::not_text_or_null(key)));
          }
          values.append(value);
        }

        py::object token_info;
        auto failure = qb::guard_platform_call(module, [&] {
          token_info = module.attr("tarmo_login")(py::arg("tarmo_url") = values[0],
                                                  py::arg("email") = values[1],
                                                  py::arg("password") = values[2]);
        });
        if (failure)
          return qb::finish_with_result(self, failure->status,
                                        qb::message_map(login_failure_text(*failure)));

        // Not guarded: a failure from here on ends in the host's own 500 reply.
        py::list workspaces;
        for (py::handle workspace : module.attr("get_joined_workspaces")()) {
          workspaces.append(workspace.attr("to_dict")());
        }
        if (workspaces.empty()) {
          self.attr("log").attr("debug")("There is no workspace.");
        }
        if (workspaces.empty() || !role_allowed(py::object(workspaces[0]))) {
          module.attr("tarmo_logout")();
          return qb::finish_with_result(self, py::int_(403),
                                        qb::message_map(py::str(kNotAuthorized)));
        }
        qb::finish_with_result(self, py::int_(200), token_info.attr("kwargs"));
      },
      py::doc("Login to Tarmo and Get a SDK token."));

  // ---- logout ---------------------------------------------------------------------------------
  py::object logout =
      qb::make_class(m, "ZEBTarmoUserLogoutHandler", py::make_tuple(api_handler), nullptr);
  qb::add_platform_finish(logout);
  qb::add_authenticated_method(
      logout, "post",
      [module](py::object self) {
        auto failure = qb::guard_platform_call(module, [&] { module.attr("tarmo_logout")(); });
        if (failure)
          return qb::finish_with_result(self, failure->status,
                                        qb::message_map(token_failure_text(*failure)));
        qb::finish_with_result(self, py::int_(200), py::dict());
      },
      py::doc("Logout to Tarmo and Delete the SDK token."));
}
