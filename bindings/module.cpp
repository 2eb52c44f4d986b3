// The extension module ombrel_framework._ombrel: its members, in order, and
// its one-per-process initialisation.

#include <cstdint>

#include "bindings/api/base_api.hpp"
#include "bindings/api/naming.hpp"
#include "bindings/api/openapi.hpp"
#include "bindings/api/registry.hpp"
#include "bindings/app/py_app.hpp"
#include "bindings/app/py_body_stream.hpp"
#include "bindings/cache/py_cache.hpp"
#include "bindings/http/coerce.hpp"
#include "bindings/http/constants.hpp"
#include "bindings/http/content_coding.hpp"
#include "bindings/http/header_helpers.hpp"
#include "bindings/http/headers.hpp"
#include "bindings/http/http_exception.hpp"
#include "bindings/http/http_methods.hpp"
#include "bindings/http/pagination.hpp"
#include "bindings/models/model_codec.hpp"
#include "bindings/monitor/py_monitor.hpp"
#include "bindings/multipart/form_to_python.hpp"
#include "bindings/settings/py_settings.hpp"
#include "bindings/tasks/py_tasks.hpp"
#include "bindings/templates/render_template.hpp"
#include "bindings/toolkit/args.hpp"
#include "bindings/toolkit/guard.hpp"
#include "bindings/toolkit/pyref.hpp"
#include "bindings/websocket/py_websocket.hpp"

namespace ombrel::py {

namespace {

struct Member {
  const char* name;
  PyRef (*create)(PyObject* module);
};

template <PyMethodDef& Def>
PyRef function(PyObject* module) {
  return make_function(Def, module);
}

PyRef make_http_methods(PyObject*) {
  PyRef list = PyRef::checked(PyList_New(0));
  for (const char* method : kHttpMethods) {
    PyRef name = PyRef::checked(PyUnicode_FromString(method));
    check(PyList_Append(list.get(), name.get()));
  }
  return list;
}

// Every member of the module, in the order it is created and added; a step
// that fails stops the import with its exception. Members of subsystems that
// are not built yet keep their places in the comments.
const Member kMembers[] = {
    {"App", make_app_type},
    {"Settings", make_settings_type},
    {"OmbrelBaseApi", make_base_api_type},
    {"api_resource_name", function<api_resource_name_def>},
    {"resolve_route_path", function<resolve_route_path_def>},
    {"coerce_param", function<coerce_param_def>},
    {"render_template", function<render_template_def>},
    {"prefers_json", function<prefers_json_def>},
    {"_json_text", function<json_text_def>},
    {"_response_envelope", function<response_envelope_def>},
    {"_decode_model", function<decode_model_def>},
    {"_encode_json", function<encode_json_def>},
    {"_read_form", function<read_form_def>},
    {"_decompress", function<decompress_def>},
    {"register_route", function<register_route_def>},
    {"clear_routes", function<clear_routes_def>},
    {"http_error_to_response", function<http_error_to_response_def>},
    {"openapi_spec", function<openapi_spec_def>},
    {"route_versions", function<route_versions_def>},
    {"has_unversioned_routes", function<has_unversioned_routes_def>},
    {"PaginationParams", make_pagination_params_type},
    {"parse_pagination", function<parse_pagination_def>},
    {"paginated_body", function<paginated_body_def>},
    {"cache_configure", function<cache_configure_def>},
    {"cache_configure_driver", function<cache_configure_driver_def>},
    {"cache_set", function<cache_set_def>},
    {"cache_get", function<cache_get_def>},
    {"cache_delete", function<cache_delete_def>},
    {"cache_exists", function<cache_exists_def>},
    {"cache_get_or_set", function<cache_get_or_set_def>},
    {"cache_delete_or_set", function<cache_delete_or_set_def>},
    {"cache_exists_or_set", function<cache_exists_or_set_def>},
    {"cache_driver", function<cache_driver_def>},
    {"cache_clear", function<cache_clear_def>},
    {"cache_reset", function<cache_reset_def>},
    {"cache_snapshot", function<cache_snapshot_def>},
    {"cache_panel_context", function<cache_panel_context_def>},
    {"_cache_inbox", function<cache_inbox_def>},
    {"_cache_deliver", function<cache_deliver_def>},
    {"_cache_start", function<cache_start_def>},
    {"task_spawn", function<task_spawn_def>},
    {"task_spawn_after", function<task_spawn_after_def>},
    {"task_cancel", function<task_cancel_def>},
    {"task_status", function<task_status_def>},
    {"task_snapshot", function<task_snapshot_def>},
    {"task_reset", function<task_reset_def>},
    {"HTTP_METHODS", make_http_methods},
    {"status", make_status_module},
    {"header", make_header_module},
    {"fingerprint_headers", function<fingerprint_headers_def>},
    {"settings", make_settings_object},
    {"WebSocketConnection", make_websocket_connection_type},
    {"_websocket_inbox", function<websocket_inbox_def>},
    {"_websocket_deliver", function<websocket_deliver_def>},
};

// Single-phase initialisation with m_size 0: the interpreter calls
// PyInit__ombrel again when the module is imported anew (after it left
// sys.modules), and that call hands back the module built the first time,
// with its state. The module stays alive for the rest of the process.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_ombrel",
    "Native core of the Ombrel Framework.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* the_module = nullptr;  // one reference, never given back
std::int64_t owner_interpreter = -1;

PyRef init_module() {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) throw PyErrorAlreadySet{};
  if (the_module != nullptr) {
    // Process-wide state (settings, registries, runtimes) cannot be shared
    // between interpreters, so only the first one gets the module.
    if (interpreter != owner_interpreter) {
      raise(PyExc_ImportError, "ombrel_framework._ombrel is already loaded in another interpreter of this process");
    }
    return PyRef::borrow(the_module);
  }
  PyRef module = PyRef::checked(PyModule_Create(&module_def));
  for (const Member& member : kMembers) {
    PyRef value = member.create(module.get());
    check(PyModule_AddObjectRef(module.get(), member.name, value.get()));
  }
  the_module = module.copy().release();
  owner_interpreter = interpreter;
  return module;
}

}  // namespace

}  // namespace ombrel::py

PyMODINIT_FUNC PyInit__ombrel() {
  return ombrel::py::call_guarded([] { return ombrel::py::init_module(); });
}
