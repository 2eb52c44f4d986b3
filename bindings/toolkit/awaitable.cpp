/*
 * Answers whether a value is awaitable: exact common built-in types return false at once, and
 * anything else goes to inspect.isawaitable, which is cached in a static after the first lookup.
 */
#include "bindings/toolkit/awaitable.hpp"

namespace ombrel::py {

bool is_awaitable(PyObject* result) {
  PyTypeObject* type = Py_TYPE(result);
  if (result == Py_None || type == &PyUnicode_Type || type == &PyDict_Type || type == &PyList_Type ||
      type == &PyLong_Type || type == &PyBool_Type || type == &PyFloat_Type || type == &PyBytes_Type ||
      type == &PyTuple_Type) {
    return false;
  }
  static PyObject* isawaitable = nullptr;  // kept for the process
  if (isawaitable == nullptr) {
    PyRef inspect = PyRef::checked(PyImport_ImportModule("inspect"));
    // If either lookup fails, the static stays null and a later call tries the import again.
    isawaitable = PyRef::checked(PyObject_GetAttrString(inspect.get(), "isawaitable")).release();
  }
  PyRef answer = PyRef::checked(PyObject_CallOneArg(isawaitable, result));
  return check(PyObject_IsTrue(answer.get())) != 0;
}

}  // namespace ombrel::py
