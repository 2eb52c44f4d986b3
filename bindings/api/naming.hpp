#pragma once
// The path-naming functions of class-based APIs, for Python.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace ombrel::py {

extern PyMethodDef api_resource_name_def;
extern PyMethodDef resolve_route_path_def;

}  // namespace ombrel::py
