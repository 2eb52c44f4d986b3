/*
 * Turns each registered API class's route slots into two GC-tracked callable types. A RouteHandler
 * calls the middleware module's dispatch_route with the request, its HandlerInvoker and a fresh
 * list of its middleware. The HandlerInvoker checks the request dict, binds its values to the
 * method's parameter specs and calls the method on a new instance of the class. Both types are
 * built from specs on first use and keep their per-route data in a heap struct reached through one
 * pointer field. A binding error or an exception that is_http_exception recognises comes back as
 * an envelope dict, and any other Python error propagates.
 */
#include "bindings/api/route_handler.hpp"

#include <structmember.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/api/registry.hpp"
#include "bindings/api/request_view.hpp"
#include "bindings/convert/json.hpp"
#include "bindings/http/http_exception.hpp"
#include "bindings/http/request_keys.hpp"
#include "bindings/toolkit/args.hpp"
#include "bindings/toolkit/guard.hpp"
#include "bindings/toolkit/native_type.hpp"
#include "bindings/toolkit/text.hpp"
#include "core/base/ascii.hpp"
#include "core/http/coerce.hpp"

namespace ombrel::py {

namespace {

// What an invoker calls: fixed at mount time, shared by every request.
struct InvokeTarget {
  // A new reference to the registered class, which is instantiated once per request with the
  // request dict as its only argument.
  PyRef api_cls;
  // Looked up on each fresh instance, so the bound method is resolved anew for every request.
  PyRef method_name;
  // Copied from the slot; spec_names is built in the same order, so index i of either refers to
  // the same parameter, and BoundArgs entries carry that index.
  std::vector<ParamSpec> specs;
  /// One interned str per parameter: dict lookups and keyword names.
  std::vector<PyRef> spec_names;
};

// The vectorcall field is reached through the __vectorcalloffset__ member defined below, so it
// must stay a field of this struct.
struct PyInvoker {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  // Null until allocate assigns it, which is why traverse tests it before use.
  InvokeTarget* target;  // owned
};

// Per-route data of a RouteHandler: its own invoker, plus new references to the entry's middleware
// in the entry's order.
struct RouteState {
  PyRef invoker;
  std::vector<PyRef> middleware;
};

struct PyRouteHandler {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  RouteState* state;  // owned
};

// Always throws; `bad` is the offending key or value, so the message names its type.
[[noreturn]] void raise_bad_entry(StaticString& key, PyObject* bad) {
  PyErr_Format(PyExc_TypeError, "request '%U' must map str to str, not %s", key.get(), type_name(bad));
  throw PyErrorAlreadySet{};
}

// The dict under `key` with every key and value checked to be str, or null.
PyRef text_dict(PyObject* request, StaticString& key) {
  // A non-dict or absent value passes through as null. Otherwise every entry is validated up
  // front, so later lookups can view values as UTF-8 without checking their types again.
  PyRef dict = request_dict_value(request, key);
  if (!dict) return dict;
  Py_ssize_t position = 0;
  PyObject* name = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict.get(), &position, &name, &value)) {
    if (!PyUnicode_Check(name)) raise_bad_entry(key, name);
    if (!PyUnicode_Check(value)) raise_bad_entry(key, value);
  }
  return dict;
}

// "state" values must convert to JSON, as they would for a native request;
// the entries the App itself puts there (its startup's objects, the
// session) are live objects and pass.
bool is_live_state_key(PyObject* key) {
  // Both sides are str (the caller checked the key), so the comparison does not raise.
  return PyUnicode_Compare(key, request_key::lifespan.get()) == 0 ||
         PyUnicode_Compare(key, request_key::session.get()) == 0;
}

void check_state(PyObject* request) {
  PyRef state = request_dict_value(request, request_key::state);
  // An absent, non-dict or empty state needs no work.
  if (!state || PyDict_GET_SIZE(state.get()) == 0) return;
  // Walks a list of (key, value) pairs taken from the dict, so each pair stays referenced while it
  // is checked.
  PyRef items = PyRef::checked(PyDict_Items(state.get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    if (!PyUnicode_Check(PyTuple_GET_ITEM(pair, 0))) {
      PyErr_Format(PyExc_TypeError, "request 'state' keys must be str, not %s", type_name(PyTuple_GET_ITEM(pair, 0)));
      throw PyErrorAlreadySet{};
    }
    // Live keys skip conversion; every other value is converted to JSON and the result is dropped,
    // so only a failed conversion has an effect.
    if (is_live_state_key(PyTuple_GET_ITEM(pair, 0))) continue;
    (void)py_to_json(PyTuple_GET_ITEM(pair, 1));
  }
}

// The binder's view of a request dictionary: looks up only the names the
// specs ask for, with their interned names, copying nothing.
class DictSource final : public BindSource {
 public:
  // Member order matters: method_ and body_ must be initialised before method_text_ and
  // body_text_, which view their UTF-8 buffers and stay valid only while those PyRefs hold the
  // strings. An absent method, path or body reads as empty.
  DictSource(PyObject* request, const InvokeTarget& target)
      : target_(target),
        method_(request_text(request, request_key::method)),
        path_(request_text(request, request_key::path)),
        body_(request_text(request, request_key::body)),
        headers_(text_dict(request, request_key::headers)),
        params_(text_dict(request, request_key::params)),
        query_(text_dict(request, request_key::query)),
        method_text_(utf8_view(method_.get())),
        body_text_(utf8_view(body_.get())) {
    // State is checked after every other field has been read, so an invalid header or query entry
    // reports first.
    check_state(request);
  }

  std::string_view method() const override { return method_text_; }
  std::string_view body() const override { return body_text_; }
  // The spec index selects the interned name; the name argument is ignored here.
  std::optional<std::string_view> path_param(std::size_t spec, std::string_view) const override {
    return lookup(params_, spec);
  }
  std::optional<std::string_view> query_param(std::size_t spec, std::string_view) const override {
    return lookup(query_, spec);
  }

 private:
  // Both a missing dict and a missing key give nullopt, which the binder treats as an absent
  // parameter.
  std::optional<std::string_view> lookup(const PyRef& dict, std::size_t spec) const {
    if (!dict) return std::nullopt;
    PyObject* value = PyDict_GetItemWithError(dict.get(), target_.spec_names[spec].get());
    if (value == nullptr) {
      if (PyErr_Occurred()) throw PyErrorAlreadySet{};
      return std::nullopt;
    }
    return utf8_view(value);  // checked to be str; the dict keeps it alive
  }

  const InvokeTarget& target_;
  PyRef method_, path_, body_, headers_, params_, query_;
  std::string_view method_text_, body_text_;
};

// The method called with the bound values as keyword arguments.
PyRef call_bound(PyObject* method, const InvokeTarget& target, const BoundArgs& bound) {
  // With nothing bound, the method is called with no arguments; a null result passes back to
  // invoke, which handles it.
  if (bound.empty()) return PyRef::steal(PyObject_CallNoArgs(method));
  // names holds one keyword name per bound value, values owns the converted objects, and raw is
  // the flat array vectorcall takes. For example, two bound values give nargs 0 and a 2-tuple of
  // names, so both are passed as keywords.
  PyRef names = PyRef::checked(PyTuple_New(static_cast<Py_ssize_t>(bound.size())));
  std::vector<PyRef> values;
  values.reserve(bound.size());
  std::vector<PyObject*> raw;
  raw.reserve(bound.size());
  for (std::size_t i = 0; i < bound.size(); ++i) {
    // PyTuple_SET_ITEM steals a reference, hence the copy released into the tuple.
    PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), target.spec_names[bound[i].spec].copy().release());
    values.push_back(json_to_py(bound[i].value));
    raw.push_back(values.back().get());
  }
  return PyRef::steal(PyObject_Vectorcall(method, raw.data(), 0, names.get()));
}

PyRef invoke(PyObject* self, PyObject* request) {
  const InvokeTarget& target = *reinterpret_cast<PyInvoker*>(self)->target;
  std::variant<BoundArgs, HttpError> bound;
  {
    // Binding runs in its own scope, so the source's string views end before any API code runs.
    DictSource source(request, target);
    bound = bind_args(target.specs, source);
  }
  // A binding failure becomes the error envelope, returned rather than raised, so the class is
  // never instantiated.
  if (auto* error = std::get_if<HttpError>(&bound)) return envelope_to_py_dict(error->to_envelope());

  PyRef instance = PyRef::checked(PyObject_CallOneArg(target.api_cls.get(), request));
  PyRef method = PyRef::checked(PyObject_GetAttr(instance.get(), target.method_name.get()));
  PyRef result = call_bound(method.get(), target, std::get<BoundArgs>(bound));
  if (result) return result;
  // Only an exception that is_http_exception turns into an envelope is answered here; any other is
  // restored unchanged and propagates.
  PyRef exception = take_raised_exception();
  if (PyRef envelope = is_http_exception(exception.get())) return envelope;
  restore_raised_exception(std::move(exception));
  throw PyErrorAlreadySet{};
}

// ombrel_framework.middleware, imported on the first request and kept.
PyObject* middleware_module() {
  static PyObject* module = nullptr;  // one reference, kept for the process
  // A failed import throws before the assignment, leaving module null, so the next request retries
  // the import.
  if (module == nullptr) module = PyRef::checked(PyImport_ImportModule("ombrel_framework.middleware")).release();
  return module;
}

StaticString dispatch_route_name("dispatch_route");

PyRef dispatch(PyObject* self, PyObject* request) {
  const RouteState& state = *reinterpret_cast<PyRouteHandler*>(self)->state;
  // A new list per request, filled with new references, so middleware code cannot alter the
  // handler's own vector.
  PyRef middleware = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(state.middleware.size())));
  for (std::size_t i = 0; i < state.middleware.size(); ++i) {
    PyList_SET_ITEM(middleware.get(), static_cast<Py_ssize_t>(i), state.middleware[i].copy().release());
  }
  // Looked up on every call rather than cached, so replacing the module's dispatch_route takes
  // effect.
  PyRef dispatch_route = PyRef::checked(PyObject_GetAttr(middleware_module(), dispatch_route_name.get()));
  PyObject* args[] = {request, state.invoker.get(), middleware.get()};
  return PyRef::checked(PyObject_Vectorcall(dispatch_route.get(), args, 3, nullptr));
}

// Both __call__ methods take a single `request` argument, which parse requires to be a dict.
const Signature kInvokerCall = Signature::method("HandlerInvoker", "__call__", {arg("request")});
const Signature kRouteHandlerCall = Signature::method("RouteHandler", "__call__", {arg("request")});

// The vectorcall of a callable object whose one argument is the request dict.
template <const Signature& Sig, PyRef (*Impl)(PyObject*, PyObject*)>
PyObject* call_with_request(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  return call_guarded([&]() -> PyRef {
    auto [request] = parse<Dict>(Sig, args, PyVectorcall_NARGS(nargsf), kwnames);
    return Impl(self, request);
  });
}

// Publishes each object's vectorcall field as __vectorcalloffset__. Together with
// Py_TPFLAGS_HAVE_VECTORCALL this lets calls go straight to the stored function, while Py_tp_call
// routes other call paths through PyVectorcall_Call.
template <class Object>
PyMemberDef vectorcall_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(Object, vectorcall)), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The API class and the middleware may lead back to the App serving the
// route: the collector must see them to find such a cycle, which the App's
// own clear then breaks (a route handler is held by its App alone).
int invoker_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type holds a reference to its type, so the type is visited too.
  Py_VISIT(Py_TYPE(self));
  // Only api_cls is visited: method_name and spec_names are plain str.
  if (const InvokeTarget* target = reinterpret_cast<PyInvoker*>(self)->target) Py_VISIT(target->api_cls.get());
  return 0;
}

int route_handler_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (const RouteState* state = reinterpret_cast<PyRouteHandler*>(self)->state) {
    Py_VISIT(state->invoker.get());
    for (const PyRef& mw : state->middleware) Py_VISIT(mw.get());
  }
  return 0;
}

PyType_Slot invoker_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_owning<PyInvoker, &PyInvoker::target>)},
    {Py_tp_traverse, reinterpret_cast<void*>(invoker_traverse)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, vectorcall_members<PyInvoker>},
    {Py_tp_doc, const_cast<char*>("Calls a class-based API method with the request's bound parameters.")},
    {0, nullptr},
};

PyType_Slot route_handler_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_owning<PyRouteHandler, &PyRouteHandler::state>)},
    {Py_tp_traverse, reinterpret_cast<void*>(route_handler_traverse)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, vectorcall_members<PyRouteHandler>},
    {Py_tp_doc, const_cast<char*>("A mounted class-based route: middleware around a HandlerInvoker.")},
    {0, nullptr},
};

// Neither class can be instantiated from Python and neither type can be modified; GC support lets
// the collector traverse the references they hold.
constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                            Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC;

PyType_Spec invoker_spec = {"ombrel_framework._ombrel.HandlerInvoker", sizeof(PyInvoker), 0, kFlags, invoker_slots};
PyType_Spec route_handler_spec = {"ombrel_framework._ombrel.RouteHandler", sizeof(PyRouteHandler), 0, kFlags,
                                  route_handler_slots};

// The two classes, made on first use and kept for the process; they are not
// module attributes: only mounting creates their instances.
PyTypeObject* class_of(PyType_Spec& spec, PyObject*& slot) {
  // A failed PyType_FromSpec throws and leaves the slot null, so the next use tries again.
  if (slot == nullptr) slot = PyRef::checked(PyType_FromSpec(&spec)).release();
  return reinterpret_cast<PyTypeObject*>(slot);
}
PyObject* invoker_class = nullptr;
PyObject* route_handler_class = nullptr;

template <class Object, class Owned>
PyRef allocate(PyTypeObject* type, Owned* Object::*member, std::unique_ptr<Owned> owned, vectorcallfunc call) {
  // If allocation fails, checked throws and the unique_ptr still frees the owned data; ownership
  // passes to the object only at the release below.
  PyRef object = PyRef::checked(type->tp_alloc(type, 0));
  auto* typed = reinterpret_cast<Object*>(object.get());
  typed->vectorcall = call;
  typed->*member = owned.release();
  return object;
}

PyRef make_invoker(const MountEntry& entry, const RouteMountSlot& slot) {
  auto target = std::make_unique<InvokeTarget>();
  target->api_cls = entry.api_cls.copy();
  target->method_name = text_to_py(slot.method_name);
  // The interning loop below appends names in spec order, keeping spec_names parallel to specs.
  target->specs = slot.param_specs;
  for (const ParamSpec& spec : slot.param_specs) {
    // The new reference is released into a raw pointer because PyUnicode_InternInPlace may swap it
    // for the interned copy and drop the original.
    PyObject* name = text_to_py(spec.name).release();
    PyUnicode_InternInPlace(&name);
    target->spec_names.push_back(PyRef::steal(name));
  }
  return allocate(class_of(invoker_spec, invoker_class), &PyInvoker::target, std::move(target),
                  call_with_request<kInvokerCall, invoke>);
}

PyRef make_route_handler(const MountEntry& entry, const RouteMountSlot& slot) {
  auto state = std::make_unique<RouteState>();
  // Each slot gets its own invoker, even when one class serves several slots.
  state->invoker = make_invoker(entry, slot);
  for (const PyRef& mw : entry.middleware) state->middleware.push_back(mw.copy());
  return allocate(class_of(route_handler_spec, route_handler_class), &PyRouteHandler::state, std::move(state),
                  call_with_request<kRouteHandlerCall, dispatch>);
}

}  // namespace

void mount_registered_routes(const AddRoute& add_route) {
  // Works from a snapshot, so the registry's lock is not held while handlers are built or
  // add_route runs.
  const std::vector<MountEntry> snapshot = mount_snapshot();
  for (const MountEntry& entry : snapshot) {
    for (const RouteMountSlot& slot : entry.slots) {
      PyRef handler = make_route_handler(entry, slot);
      // The method is upper-cased here; for example, a slot declaring "get" is added as "GET".
      add_route(to_upper_ascii(slot.http_method), slot.path, handler.get(), slot.uploads);
    }
  }
}

}  // namespace ombrel::py
