#pragma once
// openapi_spec(version=None): the OpenAPI 3.0.3 document of the registry.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace ombrel::py {

extern PyMethodDef openapi_spec_def;

}  // namespace ombrel::py
