#pragma once
// Reading a request dictionary the way class-based APIs do: text values
// that may be absent, and dict values that may be absent or of another type.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bindings/toolkit/pyref.hpp"

namespace ombrel::py {

/// The str stored under `key`; "" when absent; TypeError "request 'KEY' must
/// be str, not T" for any other value.
PyRef request_text(PyObject* request, StaticString& key);

/// The dict stored under `key` (the same object), or null when the key is
/// absent or holds something else.
PyRef request_dict_value(PyObject* request, StaticString& key);

}  // namespace ombrel::py
