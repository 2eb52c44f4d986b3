#pragma once
// coerce_param(raw, kind="auto") for Python: a text coerced by a named kind.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace ombrel::py {

/// The module function coerce_param.
extern PyMethodDef coerce_param_def;

}  // namespace ombrel::py
