/*
 * Starts one embedded Python interpreter for the whole test binary through a gtest global
 * environment. It also gives tests three helpers: one evaluates an expression, one turns the
 * pending Python error into "Type: message" text, and one gives an object's repr() text. eval and
 * repr report failures through take_error, which clears the error it reads, so a later check never
 * sees a stale one.
 */
#include "tests/bindings/interpreter.hpp"

#include <gtest/gtest.h>

namespace ombrel::py::testing {

namespace {

class Interpreter : public ::testing::Environment {
 public:
  // Py_InitializeEx(0) starts the interpreter without installing Python's signal handlers, so the
  // test runner keeps its own.
  void SetUp() override { Py_InitializeEx(0); }
  // Left running: finalising would run our process-lifetime objects'
  // destructors after the interpreter is gone.
};

// Registering at namespace scope makes gtest run SetUp before the first test; gtest owns the
// environment object from here on.
[[maybe_unused]] auto* const interpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

std::string text_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  // The conversion fails when the str cannot be encoded as UTF-8; clearing the error keeps it from
  // surfacing in the caller's later checks.
  if (data == nullptr) {
    PyErr_Clear();
    return "<not UTF-8>";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

PyRef eval(const std::string& expression) {
  PyRef globals = PyRef::steal(PyDict_New());
  // Without __builtins__ in the globals, the expression could not reach names such as __import__.
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyRef value = PyRef::steal(PyRun_String(expression.c_str(), Py_eval_input, globals.get(), globals.get()));
  if (!value) ADD_FAILURE() << "cannot evaluate " << expression << ": " << take_error();
  return value;
}

std::string take_error() {
  if (!PyErr_Occurred()) return "";
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing turns a lazily stored exception into an instance, so PyObject_Str below gives the
  // message text.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type);
  PyRef owned_value = PyRef::steal(value);
  PyRef owned_traceback = PyRef::steal(traceback);
  PyRef text = PyRef::steal(PyObject_Str(owned_value.get()));
  const std::string name = reinterpret_cast<PyTypeObject*>(owned_type.get())->tp_name;
  return name + ": " + (text ? text_of(text.get()) : "<str() failed>");
}

std::string repr(PyObject* object) {
  PyRef text = PyRef::steal(PyObject_Repr(object));
  if (!text) return "<repr() failed: " + take_error() + ">";
  return text_of(text.get());
}

}  // namespace ombrel::py::testing
