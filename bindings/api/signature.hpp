#pragma once
// Parameter specs of a class-based method, read from its Python signature
// and type hints through the interpreter's own inspect and typing modules.
// Every function here runs with the interpreter lock held; interpreter
// errors propagate as PyErrorAlreadySet unless said otherwise.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>
#include <vector>

#include "core/http/coerce.hpp"

namespace ombrel::py {

/// One spec per parameter in signature order, "self" left out; the kind
/// and the optional flag from the type hint, or from the raw annotation when
/// the hints cannot be resolved.
std::vector<ParamSpec> extract_param_specs(PyObject* func);

/// (optional, kind) of an annotation: None and unions with None are
/// optional; a union of one type besides None takes that type's kind.
std::pair<bool, ParamKind> classify_annotation(PyObject* annotation, PyObject* get_origin, PyObject* get_args);

/// Int, Float, Bool for the built-ins and for classes named like them; Str
/// for everything else (typing.Any included).
ParamKind annotation_kind(PyObject* annotation);

/// Whether a typing origin is typing.Union or types.UnionType.
bool is_union_origin(PyObject* origin);

/// Whether `object` is NoneType or equal to None; never fails.
bool is_none_type(PyObject* object) noexcept;

}  // namespace ombrel::py
