#include "bindings/settings/py_settings.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bindings/convert/json.hpp"
#include "bindings/toolkit/args.hpp"
#include "bindings/toolkit/guard.hpp"
#include "bindings/toolkit/native_type.hpp"

// Locking. Every Settings operation takes the object's mutex for one store
// operation, with the interpreter lock held. That is safe from the classic
// deadlock (thread A holds the mutex and waits for the interpreter lock while
// thread B holds the interpreter lock and waits for the mutex) because no
// Python API is called while the mutex is held: argument and value
// conversions, which can run Python code (str(), finalizers) and so let the
// interpreter switch threads, happen before the lock is taken or after it is
// released. A holder therefore never gives up the interpreter lock, and a
// thread can only reach lock() while no other thread holds the mutex.

namespace ombrel::py {

namespace {

struct PySettings {
  PyObject_HEAD
  SettingsCell* cell;  // owned; null only if construction failed half-way
};

PyTypeObject* settings_type = nullptr;  // the class, kept alive by the module

SettingsCell& cell_of(PySettings* self) { return *self->cell; }

std::vector<std::filesystem::path> as_paths(const std::optional<std::vector<std::string>>& roots) {
  std::vector<std::filesystem::path> paths;
  if (roots) paths.assign(roots->begin(), roots->end());
  return paths;
}

// Reading members load a settings file first when none is loaded yet; a
// file that cannot be read or parsed is ignored here (the store stays
// unloaded, so the next reader tries again). The mutex is released between
// the load and the read.
template <class Read>
auto read_loaded(PySettings* self, Read&& read) {
  {
    auto store = cell_of(self).lock();
    (void)store->ensure_loaded({});
  }
  auto store = cell_of(self).lock();
  return read(*store);
}

void merge_json(PySettings* self, const Json& values) {
  auto store = cell_of(self).lock();
  store->merge_map(values);
}

PyRef none() { return PyRef::borrow(Py_None); }

// --- constructor and slots --------------------------------------------------

PyRef new_settings(PyTypeObject* type) {
  PyRef object = PyRef::checked(type->tp_alloc(type, 0));
  reinterpret_cast<PySettings*>(object.get())->cell = new SettingsCell("settings");
  return object;
}

const Signature kConstructor =
    Signature::constructor("Settings", {},
                           "Configuration read from ombrel.<env>.json files, values merged from Python and\n"
                           "environment-variable references inside values.");

const Param kKeyParam = arg("key");

PyObject* settings_getitem(PyObject* self, PyObject* key) noexcept {
  return call_guarded([&]() -> PyRef {
    const std::string_view name = convert_argument<Str>(key, kKeyParam);
    std::optional<Json> found =
        read_loaded(reinterpret_cast<PySettings*>(self), [&](const Settings& s) { return s.get(name); });
    if (!found) {
      PyErr_SetObject(PyExc_KeyError, key);
      throw PyErrorAlreadySet{};
    }
    return json_to_py(*found);
  });
}

int settings_contains(PyObject* self, PyObject* key) noexcept {
  return call_guarded_status([&]() -> int {
    const std::string_view name = convert_argument<Str>(key, kKeyParam);
    return read_loaded(reinterpret_cast<PySettings*>(self), [&](const Settings& s) { return s.contains(name); });
  });
}

PyObject* settings_repr(PyObject* self) noexcept {
  return call_guarded([&]() -> PyRef {
    std::string text = "<Settings env=";
    {
      auto store = cell_of(reinterpret_cast<PySettings*>(self)).lock();
      // JSON string syntax quotes and escapes quotes, backslashes and control characters.
      append_json(text, Json(store->env()));
      text += " keys=[";
      bool first = true;
      for (const std::string& key : store->keys()) {
        if (!first) text += ", ";
        first = false;
        append_json(text, Json(key));
      }
    }
    text += "]>";
    return text_to_py(text);
  });
}

// --- methods ------------------------------------------------------------------

PyRef get_impl(PySettings* self, std::string_view key, PyObject* default_value, PyObject* defualt) {
  std::optional<Json> found = read_loaded(self, [&](const Settings& s) { return s.get(key); });
  if (found) return json_to_py(*found);
  if (defualt != Py_None) return PyRef::borrow(defualt);
  return PyRef::borrow(default_value);
}
const Signature kGet =
    Signature::method("Settings", "get", {arg("key"), arg("default", "None"), keyword_only("defualt", "None")},
                      "The value found for key (dotted paths walk nested objects), else the default.");

PyRef merge_impl(PySettings* self, PyObject* values) {
  merge_json(self, py_to_json(values));
  return none();
}
const Signature kMerge = Signature::method("Settings", "merge", {arg("values")},
                                           "Merges a dict into the values; no settings file is loaded afterwards.");

PyRef configure_impl(PySettings* self, PyRef kwargs) {
  if (PyDict_GET_SIZE(kwargs.get()) > 0) merge_json(self, py_to_json(kwargs.get()));
  return none();
}
const Signature kConfigure = Signature::method("Settings", "configure", {var_keyword("kwargs")},
                                               "Merges the keyword arguments, as merge() does with a dict.");

PyRef clear_impl(PySettings* self) {
  cell_of(self).lock()->clear();
  return none();
}
const Signature kClear = Signature::method("Settings", "clear", {},
                                           "Forgets every value; the next read searches for a settings file again.");

PyRef load_json_impl(PySettings* self, std::optional<std::string_view> path, std::optional<std::string_view> env,
                     std::optional<std::vector<std::string>> extra_roots) {
  const std::vector<std::filesystem::path> roots = as_paths(extra_roots);
  std::optional<Error> failure;
  {
    auto store = cell_of(self).lock();
    failure = store->load_json(path ? std::optional<std::string>(*path) : std::nullopt,
                               env ? std::optional<std::string>(*env) : std::nullopt, roots);
  }
  if (failure) raise_error(*failure);
  return none();
}
const Signature kLoadJson =
    Signature::method("Settings", "load_json", {arg("path", "None"), arg("env", "None"), arg("extra_roots", "None")},
                      "Loads a settings file: path, or ombrel.<env>.json found from the working directory\n"
                      "upwards, then in extra_roots.");

PyRef ensure_loaded_impl(PySettings* self, std::optional<std::vector<std::string>> extra_roots) {
  const std::vector<std::filesystem::path> roots = as_paths(extra_roots);
  std::optional<Error> failure;
  {
    auto store = cell_of(self).lock();
    failure = store->ensure_loaded(roots);
  }
  if (failure) raise_error(*failure);
  return none();
}
const Signature kEnsureLoaded = Signature::method("Settings", "ensure_loaded", {arg("extra_roots", "None")},
                                                  "Loads a settings file unless one is loaded or values were merged.");

// --- properties -----------------------------------------------------------------

PyRef env_get(PySettings* self) {
  return text_to_py(read_loaded(self, [](const Settings& s) { return s.env(); }));
}
PyRef host_get(PySettings* self) {
  return text_to_py(read_loaded(self, [](const Settings& s) { return s.host(); }));
}
PyRef port_get(PySettings* self) {
  return PyRef::checked(PyLong_FromLong(read_loaded(self, [](const Settings& s) { return s.port(); })));
}
PyRef debug_get(PySettings* self) {
  return PyRef::checked(PyBool_FromLong(read_loaded(self, [](const Settings& s) { return s.debug(); })));
}
PyRef reload_get(PySettings* self) {
  return PyRef::checked(PyBool_FromLong(read_loaded(self, [](const Settings& s) { return s.reload(); })));
}
PyRef config_get(PySettings* self) {
  const std::map<std::string, Json> values = read_loaded(self, [](const Settings& s) { return s.values(); });
  return map_to_pydict(values, json_to_py);
}

PyMethodDef settings_methods[] = {
    method_def<kGet, get_impl, Str, Object, Object>(),
    method_def<kMerge, merge_impl, Dict>(),
    method_def<kConfigure, configure_impl, KwArgs>(),
    method_def<kClear, clear_impl>(),
    method_def<kLoadJson, load_json_impl, Opt<Str>, Opt<Str>, Opt<StrSeq>>(),
    method_def<kEnsureLoaded, ensure_loaded_impl, Opt<StrSeq>>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef settings_getset[] = {
    {"env", getter<env_get>, nullptr, "The environment name (OMBREL_ENV, or \"dev\").", nullptr},
    {"host", getter<host_get>, nullptr, "The \"host\" value, \"127.0.0.1\" when absent.", nullptr},
    {"port", getter<port_get>, nullptr, "The \"port\" value (low 16 bits), 3000 when absent.", nullptr},
    {"debug", getter<debug_get>, nullptr, "Whether \"debug\" reads as true.", nullptr},
    {"reload", getter<reload_get>, nullptr, "Whether \"reload\" (else \"reload.enabled\") reads as true.", nullptr},
    {"config", getter<config_get>, nullptr, "A new dict of every stored value, keys as merged and normalised.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyRef construct(PyTypeObject* type) { return new_settings(type); }

PyType_Slot settings_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(tuple_new<kConstructor, construct>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_owning<PySettings, &PySettings::cell>)},
    {Py_tp_repr, reinterpret_cast<void*>(settings_repr)},
    {Py_mp_subscript, reinterpret_cast<void*>(settings_getitem)},
    {Py_sq_contains, reinterpret_cast<void*>(settings_contains)},
    {Py_tp_methods, settings_methods},
    {Py_tp_getset, settings_getset},
    {Py_tp_doc, const_cast<char*>(kConstructor.doc())},
    {0, nullptr},
};

// Reported as built-in (see make_type); not a base type.
PyType_Spec settings_spec = {
    "builtins.Settings", sizeof(PySettings), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, settings_slots,
};

}  // namespace

PyRef make_settings_type(PyObject* module) {
  PyRef type = make_type(module, settings_spec, vectorcall_new<kConstructor, construct>);
  settings_type = reinterpret_cast<PyTypeObject*>(type.get());
  return type;
}

PyRef make_settings_object(PyObject*) {
  if (settings_type == nullptr) raise(PyExc_SystemError, "the Settings class is not created yet");
  return new_settings(settings_type);
}

SettingsCell* settings_cell(PyObject* object) noexcept {
  if (settings_type == nullptr || !PyObject_TypeCheck(object, settings_type)) return nullptr;
  return reinterpret_cast<PySettings*>(object)->cell;
}

}  // namespace ombrel::py
