/*
 * Turns HTTP errors into response-envelope dicts for Python. Every path ends in
 * http_error_envelope, which builds a core HttpError, asks it for its envelope and converts that
 * JSON object into a dict. is_http_exception probes a raised Python exception through its status,
 * detail and headers attributes and swallows every failure. http_error_to_response is the
 * Python-callable form that takes the three values directly.
 */
#include "bindings/http/http_exception.hpp"

#include <utility>

#include "bindings/convert/json.hpp"
#include "bindings/toolkit/args.hpp"
#include "core/base/forced_unwind.hpp"

namespace ombrel::py {

namespace {

StaticString status_attr("status");
StaticString detail_attr("detail");
StaticString headers_attr("headers");

const Param kHeadersParam = arg("headers");

// It returns null with no error set when a shape check fails, and throws with a Python error set
// when an attribute read or a conversion fails. is_http_exception treats both outcomes as "not an
// HTTP exception".
PyRef is_http_exception_or_raise(PyObject* exception) {
  PyRef cls = http_exception_class();
  if (check(PyObject_IsInstance(exception, cls.get())) == 0) return {};
  PyRef status = PyRef::checked(PyObject_GetAttr(exception, status_attr.get()));
  if (!PyLong_Check(status.get())) return {};
  const unsigned long code = PyLong_AsUnsignedLong(status.get());
  // -1 with an error set is the C API's failure signal. A negative status makes
  // PyLong_AsUnsignedLong raise OverflowError, so that exception is refused too.
  if (code == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw PyErrorAlreadySet{};
  // Codes above 65535 cannot fit the uint16_t status, so such an exception is not treated as an
  // HTTP one.
  if (code > 65535) return {};
  PyRef detail = PyRef::checked(PyObject_GetAttr(exception, detail_attr.get()));
  PyRef headers = PyRef::checked(PyObject_GetAttr(exception, headers_attr.get()));
  if (!PyDict_Check(headers.get())) return {};
  return http_error_to_response(static_cast<std::uint16_t>(code), detail.get(), headers.get());
}

PyRef http_error_to_response_impl(PyObject*, std::uint16_t status, Json detail, std::optional<SortedTextMap> headers) {
  return http_error_envelope(status, std::move(detail), headers ? std::move(*headers) : SortedTextMap{});
}

const Signature kHttpErrorToResponse("http_error_to_response", {arg("status"), arg("detail"), arg("headers")},
                                     "The error envelope dict for a status, a detail (the body itself) and headers.");

}  // namespace

// The module is imported on first use and kept for the life of the process
// (a failed import is tried again later); the class is looked up on it each
// time, so code that replaces it is seen.
PyRef http_exception_class() {
  static PyObject* module = nullptr;  // one reference, never given back
  if (module == nullptr) module = PyRef::checked(PyImport_ImportModule("ombrel_framework.http")).release();
  return PyRef::checked(PyObject_GetAttrString(module, "HTTPException"));
}

PyRef envelope_to_py_dict(const Json& envelope) {
  if (!envelope.is_object()) raise(PyExc_RuntimeError, "expected object envelope");
  return json_to_py(envelope);
}

PyRef http_error_envelope(std::uint16_t status, Json detail, SortedTextMap headers) {
  const HttpError error{std::move(detail), std::move(headers), status};
  return envelope_to_py_dict(error.to_envelope());
}

PyRef http_error_to_response(std::uint16_t status, PyObject* detail, PyObject* headers) {
  // A null detail becomes a JSON null body. Any other object, Py_None included, goes through
  // py_to_json.
  Json body = detail == nullptr ? Json(nullptr) : py_to_json(detail);
  SortedTextMap map;
  if (headers != nullptr && headers != Py_None) map = convert_argument<StrMap>(headers, kHeadersParam);
  return http_error_envelope(status, std::move(body), std::move(map));
}

PyRef is_http_exception(PyObject* exception) {
  try {
    PyRef envelope = is_http_exception_or_raise(exception);
    if (!envelope) PyErr_Clear();
    return envelope;
  } catch (...) {
    rethrow_if_forced_unwind();  // the interpreter ends this thread
    PyErr_Clear();
    return {};
  }
}

PyMethodDef http_error_to_response_def =
    method_def<kHttpErrorToResponse, http_error_to_response_impl, U16, JsonValue, Opt<StrMap>>();

}  // namespace ombrel::py
