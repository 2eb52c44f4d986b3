#pragma once
// The monitor page's data for Python: cache_panel_context().

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace ombrel::py {

/// cache_panel_context(): the monitor page's rendering context as a dict.
extern PyMethodDef cache_panel_context_def;

}  // namespace ombrel::py
