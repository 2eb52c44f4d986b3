#pragma once
// The Python pagination members: the class PaginationParams (made only by
// parse_pagination) and the functions parse_pagination and paginated_body.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bindings/toolkit/pyref.hpp"

namespace ombrel::py {

PyRef make_pagination_params_type(PyObject* module);

/// parse_pagination(query, *, default_page_size=20, max_page_size=100).
extern PyMethodDef parse_pagination_def;

/// paginated_body(items, total, params).
extern PyMethodDef paginated_body_def;

}  // namespace ombrel::py
