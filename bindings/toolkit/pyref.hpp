#pragma once
// Owning references to Python objects, and the one exception type that means
// "a Python error is already set".
//
// Rules of use, for every file of the extension:
//   1. A `PyObject*` that carries a reference we must give back lives in a
//      `PyRef`, nowhere else. Say where the reference comes from:
//        PyRef::steal(PyList_New(0))        takes over a new reference;
//        PyRef::borrow(PyTuple_GET_ITEM(t)) adds a reference of our own;
//        return ref.release();              hands it back to CPython.
//      Nothing outside this header calls Py_DECREF or Py_XDECREF.
//   2. A raw `PyObject*` parameter or local is borrowed: valid only while its
//      owner keeps it. Before running code that may call back into Python
//      (str(), __eq__, a user's __getitem__, even an allocation that triggers
//      the garbage collector), take a `PyRef` to whatever you still need
//      afterwards, since the callback may drop the owner's reference.
//   3. A C API call that reports failure (NULL, -1) has set a Python error:
//      throw `PyErrorAlreadySet` (or use `PyRef::checked`, `check`). Every
//      function CPython calls goes through `call_guarded` (bindings/guard.hpp),
//      which turns that exception, and every other C++ exception, back into a
//      set Python error, so no C++ exception crosses into the interpreter.
//   4. All of this runs with the interpreter lock held.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace ombrel::py {

/// Thrown when a Python exception is already set and the caller only has to
/// unwind to the boundary, where the set exception is reported as it is.
struct PyErrorAlreadySet {};

class PyRef {
 public:
  PyRef() noexcept = default;
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyRef(std::move(other)).swap(*this);
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  /// Takes over a new reference (may be null).
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  /// Adds a reference of our own to a borrowed object (may be null).
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }
  /// Takes over a new reference from a C API call that returns null on
  /// failure; throws PyErrorAlreadySet in that case.
  static PyRef checked(PyObject* object) {
    if (object == nullptr) throw PyErrorAlreadySet{};
    return PyRef(object);
  }

  /// Gives the reference away (to CPython, usually as a return value).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  /// Another owner of the same object.
  PyRef copy() const noexcept { return borrow(object_); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  void swap(PyRef& other) noexcept { std::swap(object_, other.object_); }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

/// Throws PyErrorAlreadySet when a C API status (-1 for failure) says so.
inline int check(int status) {
  if (status < 0) throw PyErrorAlreadySet{};
  return status;
}

/// Raises `type` with `message` and unwinds.
[[noreturn]] inline void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw PyErrorAlreadySet{};
}

/// A str made once, on first use, and kept for the life of the process:
/// dictionary keys and attribute names looked up on every call.
class StaticString {
 public:
  explicit constexpr StaticString(const char* text) noexcept : text_(text) {}
  PyObject* get() {
    if (object_ == nullptr) object_ = PyRef::checked(PyUnicode_InternFromString(text_)).release();
    return object_;
  }

 private:
  const char* text_;
  PyObject* object_ = nullptr;  // one reference, never given back
};

/// The type name used in messages: "int", "list", "None" for None.
inline const char* type_name(PyObject* object) noexcept {
  return object == Py_None ? "None" : Py_TYPE(object)->tp_name;
}

}  // namespace ombrel::py
