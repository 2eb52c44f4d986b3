#pragma once
// Whether a Python value is awaitable, the way inspect.isawaitable decides.

#include "bindings/toolkit/pyref.hpp"

namespace ombrel::py {

/// Plain values (None, str, dict, list, int, bool, float, bytes, tuple) never
/// are; anything else asks inspect.isawaitable, looked up once. Needs the
/// interpreter lock; a failure is a set Python error (PyErrorAlreadySet).
bool is_awaitable(PyObject* result);

}  // namespace ombrel::py
