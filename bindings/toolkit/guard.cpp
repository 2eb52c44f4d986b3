/*
 * Moves failures between C++ exceptions and the interpreter's error indicator: caught exceptions
 * become Python errors, raise_runtime_error sets one and then throws PyErrorAlreadySet, and
 * take/restore lift a set exception out of the thread state as one object and put it back.
 */
#include "bindings/toolkit/guard.hpp"

#include <exception>

namespace ombrel::py {

namespace {

// From the bytes as they are: a message may quote a path that is not UTF-8.
void set_runtime_error(std::string_view text) noexcept {
  PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(PyExc_RuntimeError, message.get());
}

}  // namespace

void set_error_from_current_exception() noexcept {
  try {
    // Rethrows the exception being handled, so call this only from inside a catch block; with none
    // in flight the process terminates.
    throw;
  } catch (const PyErrorAlreadySet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native error reported without a Python exception");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_runtime_error(e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native error");
  }
}

PyRef take_raised_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  // These wrappers drop the type and traceback references on return; the value keeps its own
  // traceback through SetTraceback.
  PyRef owned_type = PyRef::steal(type), owned_traceback = PyRef::steal(traceback);
  return PyRef::steal(value);
#endif
}

void restore_raised_exception(PyRef exception) noexcept {
  if (!exception) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception.release());
#else
  // PyErr_Restore steals all three references, so the type gets its own.
  PyRef type = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())));
  PyObject* traceback = PyException_GetTraceback(exception.get());  // a new reference, handed on
  PyErr_Restore(type.release(), exception.release(), traceback);
#endif
}

void raise_runtime_error(std::string_view text) {
  set_runtime_error(text);
  throw PyErrorAlreadySet{};
}

}  // namespace ombrel::py
