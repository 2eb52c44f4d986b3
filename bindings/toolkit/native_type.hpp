#pragma once
// Classes of the module: made from a PyType_Spec, with a vectorcall
// constructor, and the dealloc shared by objects that own one native value.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bindings/toolkit/pyref.hpp"

namespace ombrel::py {

/// Creates the class of `spec` for `module`, with `constructor` as its
/// vectorcall. A spec named "builtins.<Name>" gives a class reported as
/// built-in under its bare name (a dotless spec name would draw a
/// DeprecationWarning at import).
PyRef make_type(PyObject* module, PyType_Spec& spec, vectorcallfunc constructor);

/// tp_dealloc for an object whose `Member` owns a heap value: deletes it
/// (with the interpreter lock held) and frees the object; one the collector
/// tracks leaves its care first.
template <class Object, auto Member>
void dealloc_owning(PyObject* self) {
  if (PyType_IS_GC(Py_TYPE(self))) PyObject_GC_UnTrack(self);
  PyRef type = PyRef::steal(reinterpret_cast<PyObject*>(Py_TYPE(self)));  // heap types own a reference
  delete (reinterpret_cast<Object*>(self)->*Member);
  Py_TYPE(self)->tp_free(self);
}

}  // namespace ombrel::py
