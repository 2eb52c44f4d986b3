#pragma once
// The Python header helpers: the six functions of the `header` submodule,
// each returning a new dict of str to str, and prefers_json in the parent
// module.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace ombrel::py {

/// attachment, inline, content_type, location, cache_control, download: in
/// the order the `header` submodule lists them after its constants.
std::span<PyMethodDef> header_helper_defs();

/// prefers_json(accept=None, format_query=None).
extern PyMethodDef prefers_json_def;

}  // namespace ombrel::py
