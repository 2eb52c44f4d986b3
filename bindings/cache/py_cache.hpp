#pragma once
// The module's cache functions, in the order the module adds them.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "bindings/toolkit/args.hpp"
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

/// A cache result's value, or RuntimeError with the core's message.
template <class T>
T cache_value(cache::Result<T> result) {
  if (!result.ok()) raise_runtime_error(result.error());
  return std::move(*result);
}

}  // namespace ombrel::py
