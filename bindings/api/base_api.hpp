#pragma once
// OmbrelBaseApi: read-only views of one request dictionary and a builder of
// response envelopes, for class-based APIs.

#include "bindings/toolkit/pyref.hpp"

namespace ombrel::py {

/// Creates the OmbrelBaseApi class (once, at module initialisation).
PyRef make_base_api_type(PyObject* module);

}  // namespace ombrel::py
