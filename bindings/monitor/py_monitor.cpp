/*
 * Hands the cache monitor panel's context to Python: cache::panel_context runs inside unlocked,
 * its result goes through cache_value, and json_to_py turns the JSON into Python objects.
 */
#include "bindings/monitor/py_monitor.hpp"

#include "bindings/cache/py_cache.hpp"
#include "bindings/convert/json.hpp"
#include "bindings/toolkit/args.hpp"
#include "core/cache/cache.hpp"

namespace ombrel::py {

namespace {

PyRef cache_panel_context_impl(PyObject*) { return json_to_py(cache_value(unlocked([] { return cache::panel_context(); }))); }
const Signature kPanelContext("cache_panel_context", {});

}  // namespace

PyMethodDef cache_panel_context_def = method_def<kPanelContext, cache_panel_context_impl>();

}  // namespace ombrel::py
