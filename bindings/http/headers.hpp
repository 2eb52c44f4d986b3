#pragma once
// fingerprint_headers in the parent module (the `header` submodule's
// functions and prefers_json are in header_helpers.hpp).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace ombrel::py {

/// fingerprint_headers(): the server's three fingerprint headers as a dict.
extern PyMethodDef fingerprint_headers_def;

}  // namespace ombrel::py
