/*
 * Exposes the process-wide cache to Python: synchronous functions that convert arguments, run one
 * `cache::` call and convert the Json result, configuration entry points, and an awaitable path
 * for networked drivers. In the awaitable path `_cache_inbox` makes one eventfd-backed inbox per
 * event loop; `_cache_start` begins an operation whose completion, on the client's I/O thread,
 * posts the outcome to that inbox; the loop watches the descriptor and calls `_cache_deliver`,
 * which drains the inbox and completes the futures on the loop's thread. When the driver does not
 * take the operation, it runs at once on the calling thread. The converter structs shape the
 * arguments for the `method_def` tables at the end.
 */
#include "bindings/cache/py_cache.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>
#include <limits>
#include <optional>

#include "bindings/convert/json.hpp"
#include "bindings/settings/py_settings.hpp"
#include "bindings/toolkit/guard.hpp"
#include "core/base/unique_function.hpp"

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
    // `PyLong_AsDouble` signals overflow with -1.0 plus a set error; an int that really is -1 has
    // no error set and is returned as -1.0. For 10**400 the result is HUGE_VAL, which `to_ttl`
    // later rejects as too large.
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
  // Both the test and the conversion use `settings_cell`, so `from` only runs on an object whose
  // cell is non-null.
  static bool matches(PyObject* object) noexcept { return settings_cell(object) != nullptr; }
  static type from(PyObject* object, const Param&) noexcept { return settings_cell(object); }
};

PyRef none() { return PyRef::borrow(Py_None); }
PyRef boolean(bool value) { return PyRef::checked(PyBool_FromLong(value)); }

// --- configuration ----------------------------------------------------------

PyRef cache_configure_impl(PyObject*, SettingsCell* cell) {
  // The lock guard stays held while `configure_from_settings` reads the store.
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
  // A capacity of 0 is raised to 1; None leaves the config's own default.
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
  // The Python value and the TTL are converted before `unlocked`, so only the cache call itself
  // runs inside it.
  cache_value(unlocked([&] { return cache::set(key, std::move(json), expiry); }));
  return none();
}
const Signature kSet("cache_set", {arg("key"), arg("value"), arg("ttl", "None")});

PyRef cache_get_impl(PyObject*, std::string_view key) {
  cache::Value value = cache_value(unlocked([&] { return cache::get(key); }));
  // A missing or expired key gives None.
  return value ? json_to_py(*value) : none();
}
const Signature kGet("cache_get", {arg("key")});

PyRef cache_delete_impl(PyObject*, std::string_view key) { return boolean(cache_value(unlocked([&] { return cache::remove(key); }))); }
const Signature kDelete("cache_delete", {arg("key")});

PyRef cache_exists_impl(PyObject*, std::string_view key) { return boolean(cache_value(unlocked([&] { return cache::exists(key); }))); }
const Signature kExists("cache_exists", {arg("key")});

PyRef cache_get_or_set_impl(PyObject*, std::string_view key, PyObject* fallback, std::optional<double> ttl) {
  // One read: the lookup, the expiry test and the value come from one
  // state of the entry, so one that expires meanwhile cannot answer None.
  if (cache::Value live = cache_value(unlocked([&] { return cache::get(key); }))) return json_to_py(*live);
  // The factory runs without any cache lock: two threads may both call
  // theirs for one missing key, and the first store wins.
  PyRef made;
  // A callable default is called with no arguments and its result is stored; any other default is
  // stored as it is. An exception from the call propagates and nothing is stored.
  if (PyCallable_Check(fallback)) made = PyRef::checked(PyObject_CallNoArgs(fallback));
  Json json = py_to_json(made ? made.get() : fallback);
  const auto expiry = ttl_arg(ttl);
  // Returns whatever `get_or_set` leaves in the cache, which can be another thread's value when
  // that thread stored first.
  return json_to_py(cache_value(unlocked([&] { return cache::get_or_set(key, std::move(json), expiry); })));
}
const Signature kGetOrSet("cache_get_or_set", {arg("key"), arg("default"), arg("ttl", "None")});

PyRef cache_delete_or_set_impl(PyObject*, std::string_view key, PyObject* value, std::optional<double> ttl) {
  Json json = py_to_json(value);
  const auto expiry = ttl_arg(ttl);
  return json_to_py(cache_value(unlocked([&] { return cache::delete_or_set(key, std::move(json), expiry); })));
}
const Signature kDeleteOrSet("cache_delete_or_set", {arg("key"), arg("value"), arg("ttl", "None")});

PyRef cache_exists_or_set_impl(PyObject*, std::string_view key, PyObject* value, std::optional<double> ttl) {
  Json json = py_to_json(value);
  const auto expiry = ttl_arg(ttl);
  return boolean(cache_value(unlocked([&] { return cache::exists_or_set(key, std::move(json), expiry); })));
}
const Signature kExistsOrSet("cache_exists_or_set", {arg("key"), arg("value"), arg("ttl", "None")});

PyRef cache_driver_impl(PyObject*) { return text_to_py(cache_value(cache::driver())); }
const Signature kDriver("cache_driver", {});

PyRef cache_clear_impl(PyObject*) {
  cache_value(unlocked([] { return cache::clear(); }));
  return none();
}
const Signature kClear("cache_clear", {});

PyRef cache_reset_impl(PyObject*) {
  cache::reset_global();
  return none();
}
const Signature kReset("cache_reset", {});

PyRef cache_snapshot_impl(PyObject*) { return json_to_py(cache_value(unlocked([] { return cache::snapshot(); }))); }
const Signature kSnapshot("cache_snapshot", {});


// --- awaitable forms ----------------------------------------------------------
//
// An operation on a networked cache is started here and finishes on the
// client's I/O thread, which never takes the interpreter lock: it leaves the
// outcome in the inbox of the event loop that awaits it and wakes that loop
// through an eventfd the loop watches (loop.add_reader). The loop's reader
// callback (_cache_deliver) then completes the futures on the loop's own
// thread. No thread waits for the reply.

const char* const kInboxCapsule = "ombrel._cache_inbox";

// Shared by the loop's capsule and by every pending completion callback, so the descriptor stays
// open until the last of them is gone.
struct Inbox {
  int fd = -1;
  std::mutex mutex;
  std::vector<std::pair<AnyThreadRef, cache::Result<Json>>> arrived;  // guarded by mutex

  ~Inbox() {
    if (fd >= 0) ::close(fd);
  }

  // On the I/O thread. Only the first outcome into an empty inbox wakes the
  // loop: the loop takes everything there when it runs.
  void post(AnyThreadRef future, cache::Result<Json> outcome) {
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      // Three outcomes that arrive before the loop runs cause a single write; the loop takes all
      // three in one delivery.
      wake = arrived.empty();
      arrived.emplace_back(std::move(future), std::move(outcome));
    }
    if (wake) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);  // fails only when the counter is full: already awake
    }
  }
};

void delete_inbox(PyObject* capsule) {
  delete static_cast<std::shared_ptr<Inbox>*>(PyCapsule_GetPointer(capsule, kInboxCapsule));
}

struct InboxArg {
  using type = std::shared_ptr<Inbox>*;
  static constexpr std::string_view wanted = "cache inbox";
  static bool matches(PyObject* object) noexcept { return PyCapsule_IsValid(object, kInboxCapsule) != 0; }
  static type from(PyObject* object, const Param&) noexcept {
    return static_cast<type>(PyCapsule_GetPointer(object, kInboxCapsule));
  }
};

PyRef cache_inbox_impl(PyObject*) {
  auto inbox = std::make_shared<Inbox>();
  // Non-blocking, so the write in `post` and the read in `_cache_deliver` never stall a thread;
  // close-on-exec keeps the descriptor out of child processes.
  inbox->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inbox->fd < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw PyErrorAlreadySet{};
  }
  // The capsule owns a heap copy of the shared pointer, which `delete_inbox` frees when the
  // capsule is collected.
  auto* held = new std::shared_ptr<Inbox>(inbox);
  PyRef capsule = PyRef::steal(PyCapsule_New(held, kInboxCapsule, delete_inbox));
  if (!capsule) {
    delete held;
    throw PyErrorAlreadySet{};
  }
  PyRef fd = PyRef::checked(PyLong_FromLong(inbox->fd));
  // Returns the tuple (inbox, fd); the loop registers the fd with add_reader and passes the inbox
  // back to `_cache_deliver`.
  return PyRef::checked(PyTuple_Pack(2, capsule.get(), fd.get()));
}
const Signature kInbox("_cache_inbox", {}, "A new inbox for one event loop: (inbox, file descriptor to watch).");

// Completes one future on its loop's thread; a cancelled one is left alone.
void complete(PyObject* future, const cache::Result<Json>& outcome) {
  PyRef done = PyRef::checked(PyObject_CallMethod(future, "done", nullptr));
  // A future that is already done, for example cancelled, gets nothing, since setting a result on
  // it would raise.
  if (PyObject_IsTrue(done.get())) return;
  if (outcome.ok()) {
    PyRef value = json_to_py(*outcome);
    PyRef set = PyRef::checked(PyObject_CallMethod(future, "set_result", "O", value.get()));
  } else {
    // A failed operation reaches the awaiting code as a RuntimeError carrying the driver's error
    // text.
    PyRef error = PyRef::checked(PyObject_CallFunction(PyExc_RuntimeError, "s#", outcome.error().data(),
                                                       static_cast<Py_ssize_t>(outcome.error().size())));
    PyRef set = PyRef::checked(PyObject_CallMethod(future, "set_exception", "O", error.get()));
  }
}

PyRef cache_deliver_impl(PyObject*, std::shared_ptr<Inbox>* held) {
  Inbox& inbox = **held;
  std::uint64_t count = 0;
  // The counter is reset before the swap. An outcome posted after the swap finds the list empty
  // and writes again, so it triggers the next delivery. One posted between the read and the swap
  // finds the list non-empty and is taken by this swap.
  [[maybe_unused]] const ssize_t taken = ::read(inbox.fd, &count, sizeof count);  // resets the wake-up
  std::vector<std::pair<AnyThreadRef, cache::Result<Json>>> arrived;
  {
    std::lock_guard lock(inbox.mutex);
    // The list is taken under the lock, but the futures are completed after it is released, so the
    // I/O thread never waits on Python code.
    arrived.swap(inbox.arrived);
  }
  // Every future gets its outcome even when one of them fails to take it.
  PyRef first_error;
  for (auto& [future, outcome] : arrived) {
    PyRef owned = future.take();
    try {
      complete(owned.get(), outcome);
    } catch (const PyErrorAlreadySet&) {
      // Only the first failure is re-raised, after every future has been handled; later ones are
      // cleared.
      if (!first_error) first_error = take_raised_exception();
      else PyErr_Clear();
    }
  }
  if (first_error) {
    restore_raised_exception(std::move(first_error));
    throw PyErrorAlreadySet{};
  }
  return none();
}
const Signature kDeliver("_cache_deliver", {arg("inbox")}, "Completes the futures whose outcomes arrived.");

// Maps the operation names the Python side passes; any other name gives none and `_cache_start`
// raises ValueError.
std::optional<cache::RemoteOp> remote_op(std::string_view name) {
  using cache::RemoteOp;
  if (name == "get") return RemoteOp::get;
  if (name == "set") return RemoteOp::set;
  if (name == "delete") return RemoteOp::remove;
  if (name == "exists") return RemoteOp::exists;
  if (name == "get_or_set") return RemoteOp::get_or_set;
  if (name == "delete_or_set") return RemoteOp::delete_or_set;
  if (name == "exists_or_set") return RemoteOp::exists_or_set;
  return std::nullopt;
}

// The in-memory cache answers at once, as the plain functions do.
Json run_locally(cache::RemoteOp op, std::string_view key, Json value, std::optional<cache::Ttl> ttl) {
  using cache::RemoteOp;
  switch (op) {
    case RemoteOp::get: {
      cache::Value live = cache_value(cache::get(key));
      return live ? *live : Json(nullptr);
    }
    case RemoteOp::set:
      cache_value(cache::set(key, std::move(value), ttl));
      return Json(nullptr);
    case RemoteOp::remove: return Json(cache_value(cache::remove(key)));
    case RemoteOp::exists: return Json(cache_value(cache::exists(key)));
    case RemoteOp::get_or_set: return cache_value(cache::get_or_set(key, std::move(value), ttl));
    case RemoteOp::delete_or_set: return cache_value(cache::delete_or_set(key, std::move(value), ttl));
    case RemoteOp::exists_or_set: return Json(cache_value(cache::exists_or_set(key, std::move(value), ttl)));
  }
  return Json(nullptr);
}

PyRef cache_start_impl(PyObject*, std::shared_ptr<Inbox>* held, PyObject* future, std::string_view op_name,
                       std::string_view key, PyObject* value, std::optional<double> ttl) {
  const std::optional<cache::RemoteOp> op = remote_op(op_name);
  if (!op) raise(PyExc_ValueError, "unknown cache operation");
  Json json = py_to_json(value);
  const auto expiry = ttl_arg(ttl);
  UniqueFunction<void(cache::Result<Json>)> done =
      [inbox = *held, owned = AnyThreadRef(PyRef::borrow(future))](cache::Result<Json> outcome) mutable {
        inbox->post(std::move(owned), std::move(outcome));
      };
  // `json` is passed without being moved, so it is still intact for `run_locally` when the driver
  // declines the operation.
  if (cache_value(cache::start_remote(*op, key, json, expiry, done))) return none();
  // `done` was not taken: answer now, on this (the loop's) thread.
  complete(future, run_locally(*op, key, std::move(json), expiry));
  return none();
}
const Signature kStart("_cache_start", {arg("inbox"), arg("future"), arg("op"), arg("key"), arg("value"), arg("ttl")},
                       "Starts a cache operation that completes `future` through the inbox.");

}  // namespace

// Turns optional seconds into a nanosecond TTL: None gives no TTL, NaN and negative values raise
// ValueError. For example 1.5 becomes 1,500,000,000 ns. The negated `<` also rejects infinity,
// such as the HUGE_VAL from `Seconds`, as too large.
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


// Each converter list follows the order of its impl's parameters after the module argument;
// `Opt<...>` converters produce the `std::optional` parameters.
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
PyMethodDef cache_inbox_def = method_def<kInbox, cache_inbox_impl>();
PyMethodDef cache_deliver_def = method_def<kDeliver, cache_deliver_impl, InboxArg>();
PyMethodDef cache_start_def =
    method_def<kStart, cache_start_impl, InboxArg, Object, Str, Str, Object, Opt<Seconds>>();

}  // namespace ombrel::py
