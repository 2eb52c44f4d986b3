#pragma once
// The module's cache functions, in the order the module adds them.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>

#include "bindings/toolkit/args.hpp"
#include "bindings/toolkit/gil.hpp"
#include "core/cache/cache.hpp"

namespace ombrel::py {

extern PyMethodDef cache_configure_def;
extern PyMethodDef cache_configure_driver_def;
extern PyMethodDef cache_set_def;
extern PyMethodDef cache_get_def;
extern PyMethodDef cache_delete_def;
extern PyMethodDef cache_exists_def;
extern PyMethodDef cache_get_or_set_def;
extern PyMethodDef cache_delete_or_set_def;
extern PyMethodDef cache_exists_or_set_def;
extern PyMethodDef cache_driver_def;
extern PyMethodDef cache_clear_def;
extern PyMethodDef cache_reset_def;
extern PyMethodDef cache_snapshot_def;

extern PyMethodDef cache_inbox_def;
extern PyMethodDef cache_deliver_def;
extern PyMethodDef cache_start_def;

/// Seconds as a TTL; NaN, negative and unrepresentable ones raise ValueError
/// naming `name`.
std::optional<cache::Ttl> to_ttl(std::optional<double> seconds, const char* name);
inline std::optional<cache::Ttl> ttl_arg(std::optional<double> seconds) { return to_ttl(seconds, "ttl"); }

/// Runs `work` (a core cache call) without the interpreter lock when the
/// installed cache waits for a server, so other threads run Python
/// meanwhile; with it otherwise, where the call is too short to be worth
/// giving the lock up. `work` must not touch Python objects.
template <class Work>
auto unlocked(Work work) -> decltype(work()) {
  if (!cache::remote_installed()) return work();
  ReleasedGil released;
  return work();
}

/// A cache result's value, or RuntimeError with the core's message.
template <class T>
T cache_value(cache::Result<T> result) {
  if (!result.ok()) raise_runtime_error(result.error());
  return std::move(*result);
}

}  // namespace ombrel::py
