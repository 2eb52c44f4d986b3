/*
 * Converts a Python str to UTF-8 in two ways: utf8_view borrows the str's own bytes and throws on
 * failure, while utf8_replacing copies them and, when they cannot be had, encodes with
 * replacement, swallowing every error.
 */
#include "bindings/toolkit/text.hpp"

namespace ombrel::py {

std::string_view utf8_view(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) throw PyErrorAlreadySet{};
  return std::string_view(data, static_cast<std::size_t>(size));
}

std::string utf8_replacing(PyObject* str) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(str, &size)) return std::string(data, static_cast<std::size_t>(size));
  // The failed conversion left an error set; clearing it lets the fallback encode run with none
  // pending.
  PyErr_Clear();
  PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(str, "utf-8", "replace"));
  if (!bytes) {
    PyErr_Clear();
    return {};
  }
  return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

}  // namespace ombrel::py
