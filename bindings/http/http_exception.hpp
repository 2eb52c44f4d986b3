#pragma once
// HTTP errors as response-envelope dicts: from an explicit (status, detail,
// headers) triple, or from a raised ombrel_framework.http.HTTPException.

#include <cstdint>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bindings/toolkit/pyref.hpp"
#include "core/base/json.hpp"
#include "core/http/http_error.hpp"

namespace ombrel::py {

/// The companion package's ombrel_framework.http.HTTPException class,
/// imported at the moment of use; import and lookup failures propagate.
PyRef http_exception_class();

/// A new dict with one entry per member of a JSON object envelope, values
/// converted to Python; RuntimeError "expected object envelope" otherwise.
PyRef envelope_to_py_dict(const Json& envelope);

/// The error envelope dict of (status, detail, headers): the detail is the
/// body itself, so a str detail is raw text and a dict one is JSON.
PyRef http_error_envelope(std::uint16_t status, Json detail, SortedTextMap headers);

/// The same from Python objects: detail null or None gives a null body;
/// headers null or a dict of str to str (TypeError otherwise). Conversion
/// failures propagate.
PyRef http_error_to_response(std::uint16_t status, PyObject* detail, PyObject* headers);

/// When `exception` is an ombrel_framework.http.HTTPException with an int
/// `status` in 0-65535 and a dict `headers`, its error envelope dict; else
/// null. Never raises: every failure on the way means "not one", and is
/// dropped. Call it with no Python error set.
PyRef is_http_exception(PyObject* exception);

/// The module function http_error_to_response(status, detail, headers).
extern PyMethodDef http_error_to_response_def;

}  // namespace ombrel::py
