#include "bindings/cache/py_cache.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "bindings/convert/json.hpp"
#include "bindings/settings/py_settings.hpp"

namespace ombrel::py {

namespace {

// --- converters -------------------------------------------------------------

/// A number of seconds, an int or a float; range checks come later, where
/// the operation needs the value (a read of a live key ignores its TTL).
struct Seconds {
  using type = double;
  static constexpr std::string_view wanted = "int or float";
  static bool matches(PyObject* object) noexcept { return PyLong_Check(object) || PyFloat_Check(object); }
  static type from(PyObject* object, const Param&) {
    if (PyFloat_Check(object)) return PyFloat_AS_DOUBLE(object);
    const double value = PyLong_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) {
      // Beyond a float's range: as far out as a float goes, sign kept.
      PyErr_Clear();
      PyRef zero = PyRef::checked(PyLong_FromLong(0));
      return check(PyObject_RichCompareBool(object, zero.get(), Py_LT)) ? -HUGE_VAL : HUGE_VAL;
    }
    return value;
  }
};

/// The driver name, the in-memory driver's when left out.
struct DriverName : Str {
  static type missing() noexcept { return cache::kMemoryDriver; }
};

/// A Settings object's guarded store.
struct SettingsArg {
  using type = SettingsCell*;
  static constexpr std::string_view wanted = "Settings";
  static bool matches(PyObject* object) noexcept { return settings_cell(object) != nullptr; }
  static type from(PyObject* object, const Param&) noexcept { return settings_cell(object); }
};

// Seconds as a TTL; NaN, infinite, negative and unrepresentable ones are refused.
std::optional<cache::Ttl> to_ttl(std::optional<double> seconds, const char* name) {
  if (!seconds) return std::nullopt;
  const std::string what(name);
  if (std::isnan(*seconds)) raise(PyExc_ValueError, (what + " must be a number, not NaN").c_str());
  if (*seconds < 0) raise(PyExc_ValueError, (what + " must be >= 0").c_str());
  const double nanoseconds = *seconds * 1e9;
  if (!(nanoseconds < static_cast<double>(std::numeric_limits<cache::Ttl::rep>::max()))) {
    raise(PyExc_ValueError, (what + " is too large").c_str());
  }
  return cache::Ttl(static_cast<cache::Ttl::rep>(nanoseconds));
}

std::optional<cache::Ttl> ttl_arg(std::optional<double> seconds) { return to_ttl(seconds, "ttl"); }

PyRef none() { return PyRef::borrow(Py_None); }
PyRef boolean(bool value) { return PyRef::checked(PyBool_FromLong(value)); }

// --- configuration ----------------------------------------------------------

PyRef cache_configure_impl(PyObject*, SettingsCell* cell) {
  auto store = cell->lock();  // "settings lock poisoned" when broken
  cache_value(cache::configure_from_settings(*store));
  return none();
}
const Signature kConfigure("cache_configure", {arg("settings")},
                           "Configure the global cache from a Settings object (`cache.*` keys).");

PyRef cache_configure_driver_impl(PyObject*, std::string_view driver, std::optional<unsigned long> max_capacity,
                                  std::optional<double> default_ttl) {
  cache::CacheConfig config;
  config.driver = std::string(driver);
  if (max_capacity) config.max_capacity = std::max<std::uint64_t>(*max_capacity, 1);
  config.default_ttl = to_ttl(default_ttl, "default_ttl");
  cache::configure(cache_value(cache::Cache::open(config)));
  return none();
}
const Signature kConfigureDriver("cache_configure_driver",
                                 {arg("driver", "\"memory\""), arg("max_capacity", "None"), arg("default_ttl", "None")},
                                 "Configure the global cache from an explicit driver name (mainly for tests).");

// --- data -------------------------------------------------------------------

PyRef cache_set_impl(PyObject*, std::string_view key, PyObject* value, std::optional<double> ttl) {
  Json json = py_to_json(value);
  const auto expiry = ttl_arg(ttl);
  cache_value(cache::set(key, std::move(json), expiry));
  return none();
}
const Signature kSet("cache_set", {arg("key"), arg("value"), arg("ttl", "None")});

PyRef cache_get_impl(PyObject*, std::string_view key) {
  cache::Value value = cache_value(cache::get(key));
  return value ? json_to_py(*value) : none();
}
const Signature kGet("cache_get", {arg("key")});

PyRef cache_delete_impl(PyObject*, std::string_view key) { return boolean(cache_value(cache::remove(key))); }
const Signature kDelete("cache_delete", {arg("key")});

PyRef cache_exists_impl(PyObject*, std::string_view key) { return boolean(cache_value(cache::exists(key))); }
const Signature kExists("cache_exists", {arg("key")});

PyRef cache_get_or_set_impl(PyObject*, std::string_view key, PyObject* fallback, std::optional<double> ttl) {
  // One read: the lookup, the expiry test and the value come from one
  // state of the entry, so one that expires meanwhile cannot answer None.
  if (cache::Value live = cache_value(cache::get(key))) return json_to_py(*live);
  // The factory runs without any cache lock: two threads may both call
  // theirs for one missing key, and the first store wins.
  PyRef made;
  if (PyCallable_Check(fallback)) made = PyRef::checked(PyObject_CallNoArgs(fallback));
  Json json = py_to_json(made ? made.get() : fallback);
  const auto expiry = ttl_arg(ttl);
  return json_to_py(cache_value(cache::get_or_set(key, std::move(json), expiry)));
}
const Signature kGetOrSet("cache_get_or_set", {arg("key"), arg("default"), arg("ttl", "None")});

PyRef cache_delete_or_set_impl(PyObject*, std::string_view key, PyObject* value, std::optional<double> ttl) {
  Json json = py_to_json(value);
  const auto expiry = ttl_arg(ttl);
  return json_to_py(cache_value(cache::delete_or_set(key, std::move(json), expiry)));
}
const Signature kDeleteOrSet("cache_delete_or_set", {arg("key"), arg("value"), arg("ttl", "None")});

PyRef cache_exists_or_set_impl(PyObject*, std::string_view key, PyObject* value, std::optional<double> ttl) {
  Json json = py_to_json(value);
  const auto expiry = ttl_arg(ttl);
  return boolean(cache_value(cache::exists_or_set(key, std::move(json), expiry)));
}
const Signature kExistsOrSet("cache_exists_or_set", {arg("key"), arg("value"), arg("ttl", "None")});

PyRef cache_driver_impl(PyObject*) { return text_to_py(cache_value(cache::driver())); }
const Signature kDriver("cache_driver", {});

PyRef cache_clear_impl(PyObject*) {
  cache_value(cache::clear());
  return none();
}
const Signature kClear("cache_clear", {});

PyRef cache_reset_impl(PyObject*) {
  cache::reset_global();
  return none();
}
const Signature kReset("cache_reset", {});

PyRef cache_snapshot_impl(PyObject*) { return json_to_py(cache_value(cache::snapshot())); }
const Signature kSnapshot("cache_snapshot", {});

}  // namespace

PyMethodDef cache_configure_def = method_def<kConfigure, cache_configure_impl, SettingsArg>();
PyMethodDef cache_configure_driver_def =
    method_def<kConfigureDriver, cache_configure_driver_impl, DriverName, Opt<U64>, Opt<Seconds>>();
PyMethodDef cache_set_def = method_def<kSet, cache_set_impl, Str, Object, Opt<Seconds>>();
PyMethodDef cache_get_def = method_def<kGet, cache_get_impl, Str>();
PyMethodDef cache_delete_def = method_def<kDelete, cache_delete_impl, Str>();
PyMethodDef cache_exists_def = method_def<kExists, cache_exists_impl, Str>();
PyMethodDef cache_get_or_set_def = method_def<kGetOrSet, cache_get_or_set_impl, Str, Object, Opt<Seconds>>();
PyMethodDef cache_delete_or_set_def = method_def<kDeleteOrSet, cache_delete_or_set_impl, Str, Object, Opt<Seconds>>();
PyMethodDef cache_exists_or_set_def = method_def<kExistsOrSet, cache_exists_or_set_impl, Str, Object, Opt<Seconds>>();
PyMethodDef cache_driver_def = method_def<kDriver, cache_driver_impl>();
PyMethodDef cache_clear_def = method_def<kClear, cache_clear_impl>();
PyMethodDef cache_reset_def = method_def<kReset, cache_reset_impl>();
PyMethodDef cache_snapshot_def = method_def<kSnapshot, cache_snapshot_impl>();

}  // namespace ombrel::py
