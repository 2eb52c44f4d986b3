#pragma once
// The route target that calls a Python callable with the request dictionary
// and turns its result, awaited when it is awaitable, into a response.

#include "bindings/toolkit/gil.hpp"
#include "core/http/router.hpp"

namespace ombrel::py {

class PyHandler final : public Handler {
 public:
  /// Whether `callable` can be called is not checked here: a handler that
  /// cannot be called answers 500 on every request.
  /// With `raw_body`, the request dictionary also holds the body's exact
  /// bytes under "body_bytes" ("body" stays the replaced text).
  explicit PyHandler(PyRef callable, bool raw_body = false) noexcept
      : callable_(std::move(callable)), raw_body_(raw_body) {}

  /// A step for the server to run where it may block: takes the interpreter
  /// lock, calls the callable, and converts the result. An awaitable result
  /// goes to the companion package's event loop, and its future's
  /// done-callback completes the request: no thread waits for it.
  PendingResponse call(Request request) const override;

  /// The callable, borrowed: for the garbage collector's traversal.
  PyObject* callable() const noexcept { return callable_.get(); }

 private:
  AnyThreadRef callable_;
  bool raw_body_;
};

/// The dict a Python handler receives: "method", "path", "body", "headers",
/// "params", "query", "state", in that order, then "body_bytes" when
/// `raw_body` asks for it.
PyRef request_dict(const Request& request, bool raw_body = false);

/// Reads a done future of the companion event loop into a response; runs on
/// the thread that finished it, with the interpreter lock held.
using FutureReader = Response (*)(PyObject* future);

/// Runs `awaitable` on the companion package's event loop; its future.
PyRef submit_awaitable(PyObject* awaitable);

/// A computation that the future's done-callback completes with what `read`
/// makes of it; abandoned (shutdown) or interrupted, it cancels the future.
PendingResponse await_future(PyRef future, FutureReader read);

/// "handler error: <type>: <text>" for the Python exception that is set
/// (cleared here), 400 when the text names a missing parameter, else 500.
Response handler_error_response();

}  // namespace ombrel::py
