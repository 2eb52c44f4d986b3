#pragma once
// Class-based routes served by an App: RouteHandler, the callable each
// mounted route carries, runs the companion package's middleware around a
// HandlerInvoker, which binds the request's values to the method's
// parameters, instantiates the API class on the request and calls the method.

#include <functional>
#include <string_view>

#include "bindings/toolkit/pyref.hpp"

namespace ombrel::py {

/// Adds one route to an App: (upper-case method, path pattern, handler).
/// Adds one route; `uploads`: its body is read as a form.
using AddRoute =
    std::function<void(std::string_view method, std::string_view path, PyObject* handler, bool uploads)>;

/// Copies every registered route into an App through `add_route`, each with
/// a RouteHandler. A broken registry raises "registry lock poisoned" and
/// adds nothing; a failing `add_route` stops there, earlier routes staying.
void mount_registered_routes(const AddRoute& add_route);

}  // namespace ombrel::py
