#include "bindings/guard.hpp"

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

void raise_runtime_error(std::string_view text) {
  set_runtime_error(text);
  throw PyErrorAlreadySet{};
}

}  // namespace ombrel::py
