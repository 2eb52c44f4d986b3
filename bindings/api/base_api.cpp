/*
 * Defines the Python heap type OmbrelBaseApi, which wraps one request dict and exposes read-only
 * views of it plus a response builder. Construction keeps the dict in a PyRef; each getter reads
 * its key through request_dict_value or request_text at the time of access, so views follow later
 * changes to the dict. The method table, getter table and slots feed a PyType_Spec that
 * make_base_api_type turns into a type on the module. Instances take part in cyclic garbage
 * collection through the traverse and dealloc slots.
 */
#include "bindings/api/base_api.hpp"

#include <new>
#include <optional>
#include <string>
#include <utility>

#include "bindings/api/request_view.hpp"
#include "bindings/convert/json.hpp"
#include "bindings/http/http_exception.hpp"
#include "bindings/http/request_keys.hpp"
#include "bindings/toolkit/args.hpp"
#include "bindings/toolkit/native_type.hpp"
#include "bindings/toolkit/text.hpp"
#include "core/base/ascii.hpp"
#include "core/http/dispatch.hpp"

namespace ombrel::py {

namespace {

struct PyBaseApi {
  PyObject_HEAD
  // The request dict, placement-constructed and never changed. No tp_clear:
  // the dict itself breaks any cycle through it.
  PyRef request;
};

// A request value read as a dict: the stored dict itself, shared with the
// request, or a new empty dict when it is absent or not a dict.
PyRef request_dict(PyBaseApi* self, StaticString& key) {
  if (PyRef value = request_dict_value(self->request.get(), key)) return value;
  // A fresh dict is made on every read, so writes to it are not kept.
  return PyRef::checked(PyDict_New());
}

// A request value read as text: absent gives "", a non-str TypeError.
PyRef request_text(PyBaseApi* self, StaticString& key) { return py::request_text(self->request.get(), key); }

// Gives the stored dict object, not a new dict.
PyRef request_get(PyBaseApi* self) { return self->request.copy(); }
PyRef body_get(PyBaseApi* self) { return request_text(self, request_key::body); }
PyRef path_get(PyBaseApi* self) { return request_text(self, request_key::path); }
PyRef method_get(PyBaseApi* self) {
  PyRef method = request_text(self, request_key::method);
  // Upper-casing is ASCII only: 'get' gives 'GET', and an absent method stays "".
  return text_to_py(to_upper_ascii(utf8_view(method.get())));
}
PyRef headers_get(PyBaseApi* self) { return request_dict(self, request_key::headers); }
PyRef params_get(PyBaseApi* self) { return request_dict(self, request_key::params); }
PyRef query_get(PyBaseApi* self) { return request_dict(self, request_key::query); }
PyRef state_get(PyBaseApi* self) { return request_dict(self, request_key::state); }

PyRef response_impl(PyBaseApi*, Json body, std::uint16_t status, std::optional<SortedTextMap> headers) {
  // Left-out headers become an empty map; build_response makes the envelope and
  // envelope_to_py_dict turns it into a dict.
  return envelope_to_py_dict(build_response(body, status, headers ? *headers : SortedTextMap{}));
}
const Signature kResponse =
    Signature::method("OmbrelBaseApi", "response", {arg("body", "None"), arg("status", "200"), arg("headers", "None")},
                      "A response envelope dict for a body, a status and headers.");

const Signature kConstructor = Signature::constructor(
    "OmbrelBaseApi", {arg("request")}, "Read-only views of a request dictionary, and a response builder.");

PyRef construct(PyTypeObject* type, PyObject* request) {
  PyRef object = PyRef::checked(type->tp_alloc(type, 0));
  // Placement new because tp_alloc returns raw zeroed memory, not a constructed PyRef;
  // base_api_dealloc runs the matching destructor.
  new (&reinterpret_cast<PyBaseApi*>(object.get())->request) PyRef(PyRef::borrow(request));
  return object;
}

int base_api_traverse(PyObject* self, visitproc visit, void* arg) {
  // Heap-type instances hold a reference to their type, so the type is visited too.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<PyBaseApi*>(self)->request.get());
  return 0;
}

void base_api_dealloc(PyObject* self) {
  // Untracked first, so the collector never visits a half-destroyed object.
  PyObject_GC_UnTrack(self);
  // The type reference is kept in a local until return, so Py_TYPE(self)->tp_free is still read
  // from a live type after the instance's reference is dropped.
  PyRef type = PyRef::steal(reinterpret_cast<PyObject*>(Py_TYPE(self)));  // heap types own a reference
  reinterpret_cast<PyBaseApi*>(self)->request.~PyRef();
  Py_TYPE(self)->tp_free(self);
}

// Default<U16, 200> and Opt<StrMap> give status 200 and no headers when those arguments are left
// out.
PyMethodDef base_api_methods[] = {
    method_def<kResponse, response_impl, JsonValue, Default<U16, 200>, Opt<StrMap>>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef base_api_getset[] = {
    {"request", getter<request_get>, nullptr, "The request dictionary itself.", nullptr},
    {"body", getter<body_get>, nullptr, "The request body as str (\"\" when absent).", nullptr},
    {"path", getter<path_get>, nullptr, "The request path (\"\" when absent).", nullptr},
    {"method", getter<method_get>, nullptr, "The request method, upper-cased (\"\" when absent).", nullptr},
    {"headers", getter<headers_get>, nullptr, "The request's headers dict (a new empty dict when absent).", nullptr},
    {"params", getter<params_get>, nullptr, "The path parameters dict (a new empty dict when absent).", nullptr},
    {"query", getter<query_get>, nullptr, "The query parameters dict (a new empty dict when absent).", nullptr},
    {"state", getter<state_get>, nullptr, "The per-request state dict (a new empty dict when absent).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot base_api_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(tuple_new<kConstructor, construct, Dict>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(base_api_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(base_api_traverse)},
    {Py_tp_methods, base_api_methods},
    {Py_tp_getset, base_api_getset},
    {Py_tp_doc, const_cast<char*>(kConstructor.doc())},
    {0, nullptr},
};

PyType_Spec base_api_spec = {
    "ombrel_framework._ombrel.OmbrelBaseApi",
    sizeof(PyBaseApi),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    base_api_slots,
};

}  // namespace

PyRef make_base_api_type(PyObject* module) {
  return make_type(module, base_api_spec, vectorcall_new<kConstructor, construct, Dict>);
}

}  // namespace ombrel::py
