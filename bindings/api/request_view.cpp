/*
 * Looks up request-dict entries without copying them: request_text returns the stored str or a new
 * empty str and rejects other types, while request_dict_value returns the dict itself or null,
 * treating a non-dict like an absent key.
 */
#include "bindings/api/request_view.hpp"

namespace ombrel::py {

PyRef request_text(PyObject* request, StaticString& key) {
  PyObject* value = PyDict_GetItemWithError(request, key.get());
  if (value == nullptr) {
    // A failed lookup propagates instead of reading as absent.
    if (PyErr_Occurred()) throw PyErrorAlreadySet{};
    return PyRef::checked(PyUnicode_FromStringAndSize("", 0));
  }
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "request '%U' must be str, not %s", key.get(), type_name(value));
    throw PyErrorAlreadySet{};
  }
  return PyRef::borrow(value);
}

PyRef request_dict_value(PyObject* request, StaticString& key) {
  PyObject* value = PyDict_GetItemWithError(request, key.get());
  if (value == nullptr && PyErr_Occurred()) throw PyErrorAlreadySet{};
  if (value != nullptr && PyDict_Check(value)) return PyRef::borrow(value);
  return {};
}

}  // namespace ombrel::py
