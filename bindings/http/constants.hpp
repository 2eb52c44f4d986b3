#pragma once
// The `status` and `header` submodules: named status codes, header names and
// media types, each with __all__ in the order the names were added, and
// registered in sys.modules under the parent module's dotted name.

#include "bindings/toolkit/pyref.hpp"

namespace ombrel::py {

PyRef make_status_module(PyObject* parent);
PyRef make_header_module(PyObject* parent);

}  // namespace ombrel::py
