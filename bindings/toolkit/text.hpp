#pragma once
// The UTF-8 text of a Python str, the two ways the module needs it.

#include <string>
#include <string_view>

#include "bindings/toolkit/pyref.hpp"

namespace ombrel::py {

/// The UTF-8 bytes of a str (or subclass), kept by the str itself: valid as
/// long as it lives. Lone surrogates raise the interpreter's
/// UnicodeEncodeError (thrown as PyErrorAlreadySet).
std::string_view utf8_view(PyObject* str);

/// The UTF-8 text of a str for messages that must be produced whatever the
/// str holds: lone surrogates become "?", and nothing is raised (a failure
/// gives "").
std::string utf8_replacing(PyObject* str);

}  // namespace ombrel::py
