#pragma once
// The boundary between CPython and our C++: every function the interpreter
// calls runs its body through `call_guarded`, so C++ exceptions end here and
// come out as the Python exception the interpreter expects.

#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "bindings/toolkit/pyref.hpp"
#include "core/base/error.hpp"
#include "core/base/forced_unwind.hpp"

namespace ombrel::py {

/// Sets the Python error for the exception being handled: PyErrorAlreadySet
/// keeps the error that is set, std::bad_alloc gives MemoryError, any other
/// C++ exception a RuntimeError with its text (a broken lock's
/// "... lock poisoned" among them).
void set_error_from_current_exception() noexcept;

/// Runs `body` (returning a PyRef) and hands its reference to CPython, or
/// null with a Python error set. A forced unwind (the interpreter ending this
/// thread at shutdown) is let through, so neither this nor its callers are
/// noexcept.
template <class Body>
PyObject* call_guarded(Body&& body) {
  try {
    return std::forward<Body>(body)().release();
  } catch (...) {
    rethrow_if_forced_unwind();
    set_error_from_current_exception();
    return nullptr;
  }
}

/// The same for slots that answer with a status: `body` returns an int,
/// failure is -1.
template <class Body>
int call_guarded_status(Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    rethrow_if_forced_unwind();
    set_error_from_current_exception();
    return -1;
  }
}

/// The exception that is set, taken out of the thread state (null when none
/// is set); normalized, with its traceback attached.
PyRef take_raised_exception() noexcept;

/// Sets `exception` (from take_raised_exception) as the current exception
/// again; does nothing for null.
void restore_raised_exception(PyRef exception) noexcept;

/// RuntimeError carrying `text` unchanged: how core failures reach Python.
[[noreturn]] void raise_runtime_error(std::string_view text);

/// A core `Error` as RuntimeError with its text form.
[[noreturn]] inline void raise_error(const Error& error) { raise_runtime_error(error.to_string()); }

}  // namespace ombrel::py
