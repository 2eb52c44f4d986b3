/*
 * Keeps a process-wide list of class-based APIs registered from Python, each with the route slots
 * found on its class, and hands copies of it to mounting and documentation. register_route reads
 * the class name, version and class path, collects slots from decorated members and from methods
 * named after HTTP methods, sets __ombrel_path__ and __ombrel_path_template__ on the class, then
 * appends the entry under the registry lock. mount_snapshot and document_snapshot copy entries
 * under the lock so their callers work without it. route_versions, has_unversioned_routes and
 * clear_routes treat a poisoned lock as empty, document_snapshot reports it as nullopt, and
 * register_route and mount_snapshot let LockPoisoned propagate.
 */
#include "bindings/api/registry.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "bindings/api/signature.hpp"
#include "bindings/convert/json.hpp"
#include "bindings/http/http_methods.hpp"
#include "bindings/toolkit/args.hpp"
#include "bindings/toolkit/poison_mutex.hpp"
#include "bindings/toolkit/text.hpp"
#include "core/api/naming.hpp"
#include "core/base/ascii.hpp"
#include "core/base/unicode_case.hpp"

namespace ombrel::py {

namespace {

using Registry = PoisonMutex<std::vector<RegisteredRoute>>;

// Created on first use and never destroyed: its Python references must not
// be released after the interpreter has gone.
Registry& registry() {
  static Registry* instance = new Registry("registry");
  return *instance;
}

// --- argument converters -----------------------------------------------------

/// A class object.
struct TypeObject {
  using type = PyObject*;
  static constexpr std::string_view wanted = "type";
  static bool matches(PyObject* object) noexcept { return PyType_Check(object); }
  static type from(PyObject* object, const Param&) noexcept { return object; }
};

/// A sequence of str, empty when left out.
struct Tags : StrSeq {
  // Left out, tags give an empty vector rather than an error.
  static type missing() { return {}; }
};

/// A sequence (not a str) of any objects, empty when left out.
struct ObjectSeq {
  using type = std::vector<PyRef>;
  static constexpr std::string_view wanted = "a sequence";
  // A str is refused even though it is a sequence, so "abc" is not read as three objects.
  static bool matches(PyObject* object) noexcept { return !PyUnicode_Check(object) && PySequence_Check(object); }
  static type from(PyObject* object, const Param&) {
    PyRef items = PyRef::checked(PySequence_Fast(object, "expected a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    type out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(PyRef::borrow(PySequence_Fast_GET_ITEM(items.get(), i)));
    return out;
  }
  static type missing() { return {}; }
};

// --- reading Python objects ----------------------------------------------------

std::string utf8(PyObject* text) { return std::string(utf8_view(text)); }

// The attribute, or null when the object has none; other errors propagate.
PyRef optional_attr(PyObject* object, const char* name) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
  if (!value) {
    // Only AttributeError means absent; an error raised by a property or __getattr__ propagates as
    // PyErrorAlreadySet.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorAlreadySet{};
    PyErr_Clear();
  }
  return value;
}

bool truth_of_call(PyObject* function, PyObject* argument) {
  PyRef result = PyRef::checked(PyObject_CallOneArg(function, argument));
  // The result is judged by Python truth rules; an exception from the call or from the truth test
  // propagates.
  return check(PyObject_IsTrue(result.get())) != 0;
}

std::string class_name_of(PyObject* api_cls) {
  PyRef name = PyRef::checked(PyObject_GetAttrString(api_cls, "__name__"));
  if (!PyUnicode_Check(name.get())) {
    PyErr_Format(PyExc_TypeError, "class __name__ must be str, not %s", type_name(name.get()));
    throw PyErrorAlreadySet{};
  }
  return utf8(name.get());
}

// The item of a metadata dict, or null when absent.
PyObject* meta_item(PyObject* meta, const char* key) {
  // PyDict_GetItemString returns null for an absent key and also, silently, for an error during
  // lookup.
  PyObject* value = PyDict_GetItemString(meta, key);  // borrowed; str keys, no error to report
  return value;
}

std::optional<std::string> meta_text(PyObject* meta, const char* key) {
  PyObject* value = meta_item(meta, key);
  // Non-str values count as absent, so a method of 5 falls back to "get".
  if (value == nullptr || !PyUnicode_Check(value)) return std::nullopt;
  return utf8(value);
}

// "tags": absent or None gives nothing (the class tags apply); a non-str
// sequence of str gives its items; anything else gives no tags.
std::optional<std::vector<std::string>> meta_tags(PyObject* meta) {
  PyRef value = PyRef::borrow(meta_item(meta, "tags"));
  if (!value || value.get() == Py_None) return std::nullopt;
  std::vector<std::string> tags;
  // A str or non-sequence gives an empty tag list, which replaces the class tags, unlike an absent
  // value.
  if (PyUnicode_Check(value.get()) || !PySequence_Check(value.get())) return tags;
  PyRef items = PyRef::checked(PySequence_Fast(value.get(), "expected a sequence"));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    // One non-str item discards every tag: ["a", 1] gives [].
    if (!PyUnicode_Check(item)) return std::vector<std::string>{};
    tags.push_back(utf8(item));
  }
  return tags;
}

// Route metadata read from a member's __ombrel_http_route__ dict; tags, desc and title left unset
// fall back to the class values in collect_slots.
struct RouteMeta {
  std::string method;
  std::string template_text;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> desc;
  std::optional<std::string> title;
  bool deprecated = false;
  bool uploads = false;
};

RouteMeta read_http_route_meta(PyObject* meta) {
  if (!PyDict_Check(meta)) {
    PyErr_Format(PyExc_TypeError, "__ombrel_http_route__ must be dict, not %s", type_name(meta));
    throw PyErrorAlreadySet{};
  }
  RouteMeta out;
  // Lower-cased, with "get" when absent or not str: "POST" gives "post".
  out.method = to_lower_ascii(meta_text(meta, "method").value_or("get"));
  std::optional<std::string> template_text = meta_text(meta, "template");
  // A missing or non-str template raises RuntimeError.
  if (!template_text) raise(PyExc_RuntimeError, "http route template required");
  out.template_text = std::move(*template_text);
  out.tags = meta_tags(meta);
  out.desc = meta_text(meta, "desc");
  out.title = meta_text(meta, "title");
  // Only the True object counts, so 1 or "yes" leave the flag false.
  out.deprecated = meta_item(meta, "deprecated") == Py_True;
  out.uploads = meta_item(meta, "uploads") == Py_True;
  return out;
}

// ' /beta/ ' gives 'beta'; what is empty after trimming is no version.
std::optional<std::string> normalize_version(std::optional<std::string_view> version) {
  if (!version) return std::nullopt;
  // Trims white space, then slashes: ' /beta/ ' gives 'beta', and ' / ' gives no version.
  std::string_view text = trim_unicode_white_space(*version);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::string class_path_of(std::string_view template_text, const std::string& class_name,
                          const std::optional<std::string>& version) {
  std::string path = resolve_route_path(template_text, class_name);
  // Ensures a leading slash: 'users' gives '/users'.
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  if (!version) return path;
  std::string_view rest = path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // With version "v1", "/users" gives "/v1/users"; leading slashes are dropped first, so "//users"
  // gives the same and "/" gives "/v1/".
  return "/" + *version + "/" + std::string(rest);
}

// The (name, member) pairs of inspect.getmembers that can be routes: public
// functions, methods and anything with a __func__.
std::vector<std::pair<std::string, PyRef>> route_candidates(PyObject* api_cls) {
  PyRef inspect = PyRef::checked(PyImport_ImportModule("inspect"));
  PyRef getmembers = PyRef::checked(PyObject_GetAttrString(inspect.get(), "getmembers"));
  PyRef isfunction = PyRef::checked(PyObject_GetAttrString(inspect.get(), "isfunction"));
  PyRef ismethod = PyRef::checked(PyObject_GetAttrString(inspect.get(), "ismethod"));
  PyRef members = PyRef::checked(PyObject_CallOneArg(getmembers.get(), api_cls));
  PyRef iterator = PyRef::checked(PyObject_GetIter(members.get()));
  std::vector<std::pair<std::string, PyRef>> out;
  while (PyRef pair = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(pair.get(), 0))) {
      raise(PyExc_TypeError, "inspect.getmembers() must give (str, object) pairs");
    }
    std::string name = utf8(PyTuple_GET_ITEM(pair.get(), 0));
    // Names starting with an underscore, dunders included, are never routes.
    if (name.starts_with('_')) continue;
    PyRef member = PyRef::borrow(PyTuple_GET_ITEM(pair.get(), 1));
    // Short-circuits: isfunction runs only without a __func__ attribute, and ismethod only when
    // isfunction is false.
    const bool kept = optional_attr(member.get(), "__func__") || truth_of_call(isfunction.get(), member.get()) ||
                      truth_of_call(ismethod.get(), member.get());
    if (kept) out.emplace_back(std::move(name), std::move(member));
  }
  // PyIter_Next returns null both at the end and on error; this test tells them apart.
  if (PyErr_Occurred()) throw PyErrorAlreadySet{};
  return out;
}

// Whether `name` is defined by the class or a base below `object` in its MRO.
bool defined_below_object(PyObject* api_cls, const char* name) {
  // Walks the MRO in order and stops at the first class named object, so a method inherited only
  // from object never counts.
  PyRef mro = PyRef::checked(PyObject_GetAttrString(api_cls, "__mro__"));
  PyRef iterator = PyRef::checked(PyObject_GetIter(mro.get()));
  PyRef key = PyRef::checked(PyUnicode_FromString(name));
  while (PyRef cls = PyRef::steal(PyIter_Next(iterator.get()))) {
    PyRef cls_name = PyRef::checked(PyObject_GetAttrString(cls.get(), "__name__"));
    // The match is by __name__, so any class named object ends the search.
    if (PyUnicode_Check(cls_name.get()) && PyUnicode_CompareWithASCIIString(cls_name.get(), "object") == 0) {
      return false;
    }
    PyRef dict = PyRef::checked(PyObject_GetAttrString(cls.get(), "__dict__"));
    // Membership in a class __dict__ tests its keys, the names defined there.
    if (check(PySequence_Contains(dict.get(), key.get())) != 0) return true;
  }
  if (PyErr_Occurred()) throw PyErrorAlreadySet{};
  return false;
}

std::vector<RouteMountSlot> collect_slots(PyObject* api_cls, const std::string& class_name,
                                          const std::string& class_path, const SwaggerMeta& class_meta) {
  std::vector<RouteMountSlot> slots;
  // Names of members carrying route metadata, so a decorated method named after an HTTP method is
  // not mounted a second time below.
  std::set<std::string, std::less<>> decorated;
  for (auto& [name, member] : route_candidates(api_cls)) {
    PyRef meta_object = optional_attr(member.get(), "__ombrel_http_route__");
    if (!meta_object) continue;
    RouteMeta meta = read_http_route_meta(meta_object.get());
    decorated.insert(name);
    RouteMountSlot slot;
    // The slot path combines the class path, the member's template, the class name and the member
    // name.
    slot.path = resolve_handler_route(class_path, meta.template_text, class_name, name);
    slot.http_method = std::move(meta.method);
    slot.param_specs = extract_param_specs(member.get());
    // Member tags replace class tags when set, even an empty list from a malformed value; desc and
    // title fall back the same way, and deprecated holds if either level sets it.
    slot.swagger.tags = meta.tags ? std::move(*meta.tags) : class_meta.tags;
    slot.swagger.desc = meta.desc ? meta.desc : class_meta.desc;
    slot.swagger.title = meta.title ? meta.title : class_meta.title;
    slot.swagger.deprecated = meta.deprecated || class_meta.deprecated;
    slot.uploads = meta.uploads;
    slot.method_name = name;
    slots.push_back(std::move(slot));
  }
  for (const char* method : kHttpMethods) {
    if (decorated.contains(std::string_view(method)) || !defined_below_object(api_cls, method)) continue;
    PyRef handler = PyRef::checked(PyObject_GetAttrString(api_cls, method));
    // An undecorated HTTP-method handler gets a slot at the class path itself, with the class
    // metadata and uploads left false.
    slots.push_back(RouteMountSlot{class_path, method, method, extract_param_specs(handler.get()), class_meta});
  }
  // Decorated members come first, in getmembers order, which is sorted by name, then HTTP-method
  // handlers in kHttpMethods order.
  return slots;
}

void set_text_attr(PyObject* object, const char* name, std::string_view text) {
  PyRef value = text_to_py(text);
  check(PyObject_SetAttrString(object, name, value.get()));
}

// --- module functions ------------------------------------------------------------

PyRef register_route_impl(PyObject*, std::string_view template_text, PyObject* api_cls, std::vector<std::string> tags,
                          std::optional<std::string_view> desc, std::optional<std::string_view> title,
                          std::optional<std::string_view> version, bool deprecated, std::vector<PyRef> middleware,
                          bool requires_permissions) {
  PyRef cls = PyRef::borrow(api_cls);
  RegisteredRoute entry;
  entry.class_name = class_name_of(cls.get());
  entry.version = normalize_version(version);
  // Computed before the slots, because every slot path starts from it.
  const std::string class_path = class_path_of(template_text, entry.class_name, entry.version);
  SwaggerMeta class_meta;
  class_meta.tags = std::move(tags);
  if (desc) class_meta.desc = std::string(*desc);
  if (title) class_meta.title = std::string(*title);
  class_meta.deprecated = deprecated;
  entry.slots = collect_slots(cls.get(), entry.class_name, class_path, class_meta);

  // The path stored and returned is the first slot's, or the class path when the class has no
  // routes.
  const std::string path = entry.slots.empty() ? class_path : entry.slots.front().path;
  set_text_attr(cls.get(), "__ombrel_path__", path);
  set_text_attr(cls.get(), "__ombrel_path_template__", template_text);

  entry.middleware = std::move(middleware);
  entry.api_cls = std::move(cls);
  entry.requires_permissions = requires_permissions;
  // The lock is held only for the append; every Python call above runs without it.
  registry().lock()->push_back(std::move(entry));
  return text_to_py(path);
}

const Signature kRegisterRoute("register_route",
                               {arg("template"), arg("api_cls"), arg("tags", "..."), arg("desc", "None"),
                                arg("title", "None"), arg("version", "None"), arg("deprecated", "False"),
                                arg("middleware", "..."), arg("requires_permissions", "False")},
                               "Registers a class-based API: its decorated methods and its methods named after HTTP\n"
                               "methods become routes under the class path. Returns the path of its first route.");

PyRef route_versions_impl(PyObject*) {
  std::vector<std::string> versions;
  try {
    auto entries = registry().lock();
    for (const RegisteredRoute& entry : *entries) {
      // A linear search keeps first-seen order and drops repeats: v1, v2, v1 gives [v1, v2].
      if (entry.version && std::find(versions.begin(), versions.end(), *entry.version) == versions.end()) {
        versions.push_back(*entry.version);
      }
    }
  } catch (const LockPoisoned&) {
    // A poisoned lock reads as no versions rather than an error.
    versions.clear();
  }
  PyRef list = PyRef::checked(PyList_New(0));
  for (const std::string& version : versions) {
    PyRef item = text_to_py(version);
    check(PyList_Append(list.get(), item.get()));
  }
  return list;
}

PyRef has_unversioned_routes_impl(PyObject*) {
  bool found = false;
  try {
    auto entries = registry().lock();
    // An entry whose version normalized to nothing counts as unversioned.
    found = std::any_of(entries->begin(), entries->end(), [](const RegisteredRoute& e) { return !e.version; });
  } catch (const LockPoisoned&) {
    found = false;
  }
  return PyRef::borrow(found ? Py_True : Py_False);
}

PyRef clear_routes_impl(PyObject*) {
  std::vector<RegisteredRoute> dropped;
  try {
    // The swap empties the registry and moves every entry into dropped.
    registry().lock()->swap(dropped);
  } catch (const LockPoisoned&) {}
  // The references go here, after the lock: releasing them may run Python code.
  return PyRef::borrow(Py_None);
}

const Signature kRouteVersions("route_versions", {}, "The versions of the registered APIs, first seen first.");
const Signature kHasUnversionedRoutes("has_unversioned_routes", {}, "Whether an API was registered without a version.");
const Signature kClearRoutes("clear_routes", {}, "Empties the registry; routes already mounted stay.");

}  // namespace

// Copies slots and takes new references to the class and its middleware under the lock;
// LockPoisoned is not caught here.
std::vector<MountEntry> mount_snapshot() {
  std::vector<MountEntry> out;
  auto entries = registry().lock();
  out.reserve(entries->size());
  for (const RegisteredRoute& entry : *entries) {
    std::vector<PyRef> middleware;
    middleware.reserve(entry.middleware.size());
    for (const PyRef& mw : entry.middleware) middleware.push_back(mw.copy());
    out.push_back(MountEntry{entry.slots, entry.api_cls.copy(), std::move(middleware)});
  }
  return out;
}

// A poisoned lock yields nullopt instead of a list.
std::optional<std::vector<DocumentEntry>> document_snapshot() {
  try {
    std::vector<DocumentEntry> out;
    auto entries = registry().lock();
    out.reserve(entries->size());
    for (const RegisteredRoute& entry : *entries) {
      out.push_back(
          DocumentEntry{DocumentedApi{entry.class_name, entry.slots, entry.version, entry.requires_permissions},
                        entry.api_cls.copy()});
    }
    return out;
  } catch (const LockPoisoned&) {
    return std::nullopt;
  }
}

// The converters follow register_route_impl's parameters in order, from template through
// requires_permissions.
PyMethodDef register_route_def = method_def<kRegisterRoute, register_route_impl, Str, TypeObject, Tags, Opt<Str>,
                                            Opt<Str>, Opt<Str>, StrictBool, ObjectSeq, StrictBool>();
PyMethodDef route_versions_def = method_def<kRouteVersions, route_versions_impl>();
PyMethodDef has_unversioned_routes_def = method_def<kHasUnversionedRoutes, has_unversioned_routes_impl>();
PyMethodDef clear_routes_def = method_def<kClearRoutes, clear_routes_impl>();

}  // namespace ombrel::py
