#pragma once
// The Python class App: a route table of Python handlers and a settings
// store, served by `listen`.

#include <string_view>

#include "bindings/app/py_handler.hpp"
#include "bindings/toolkit/pyref.hpp"

namespace ombrel::py {

/// Creates the App class (once, at module initialisation).
PyRef make_app_type(PyObject* module);

/// Adds a route to an App object: the one way routes get in, shared with
/// class-based mounting. Fails only with "app lock poisoned".
void add_route(PyObject* app, std::string_view method, std::string_view path, PyObject* handler, bool raw_body = false);
/// With `lists_methods`, a request for the path with another method answers
/// 405 with "Allow" (see Router::dispatch); `body` says how the route takes
/// its request's body.
void add_route(PyObject* app, std::string_view method, std::string_view path, PyObject* handler, RequestExtras extras,
               bool lists_methods = false, BodyPolicy body = {});

}  // namespace ombrel::py
