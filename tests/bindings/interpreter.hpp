#pragma once
// An interpreter for the bindings tests: started once per test binary, with
// helpers that build Python values from source text and read errors.

#include <string>

#include "bindings/toolkit/pyref.hpp"

namespace ombrel::py::testing {

/// The value of a Python expression (builtins only), or a failed test.
PyRef eval(const std::string& expression);

/// "TypeError: text" for the Python error that is set, which is cleared;
/// "" when none is set.
std::string take_error();

/// repr() of an object.
std::string repr(PyObject* object);

}  // namespace ombrel::py::testing
