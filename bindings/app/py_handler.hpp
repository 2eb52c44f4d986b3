#pragma once
// The route target that calls a Python callable with the request dictionary
// and turns its result, awaited when it is awaitable, into a response.

#include <string>

#include "bindings/toolkit/gil.hpp"
#include "core/http/router.hpp"

namespace ombrel::py {

/// What a route's request dictionary holds beyond the seven keys every
/// handler gets.
struct RequestExtras {
  /// "body_bytes": the body's exact bytes ("body" stays the replaced text).
  bool raw_body = false;
  /// "query_string": the query as received, still encoded, so that a key
  /// sent more than once keeps all its values.
  bool query_string = false;
};

class PyHandler final : public Handler {
 public:
  /// Whether `callable` can be called is not checked here: a handler that
  /// cannot be called answers 500 on every request.
  explicit PyHandler(PyRef callable, RequestExtras extras = {}) noexcept
      : callable_(std::move(callable)), extras_(extras) {}
  /// With `lifespan` (what the App's startup yielded for one run), every
  /// request's "state" holds it as "lifespan".
  PyHandler(PyRef callable, RequestExtras extras, PyRef lifespan) noexcept
      : callable_(std::move(callable)), extras_(extras), lifespan_(std::move(lifespan)) {}

  /// A step for the server to run where it may block: takes the interpreter
  /// lock, calls the callable, and converts the result. An awaitable result
  /// goes to the companion package's event loop, and its future's
  /// done-callback completes the request: no thread waits for it.
  PendingResponse call(Request request) const override;

  /// The callable, borrowed: for the garbage collector's traversal.
  PyObject* callable() const noexcept { return callable_.get(); }
  RequestExtras extras() const noexcept { return extras_; }

 private:
  AnyThreadRef callable_;
  RequestExtras extras_;
  AnyThreadRef lifespan_;  // usually none
};

/// The dict a Python handler receives: "method", "path", "body", "headers",
/// "params", "query", "state", in that order, then the extras asked for;
/// "state" holds `lifespan` under that name when it is given.
PyRef request_dict(const Request& request, RequestExtras extras = {}, PyObject* lifespan = nullptr);

/// Reads a done future of the companion event loop into a response; runs on
/// the thread that finished it, with the interpreter lock held.
using FutureReader = Response (*)(PyObject* future);

/// Runs `awaitable` on the companion package's event loop; its future.
PyRef submit_awaitable(PyObject* awaitable);

/// A computation that the future's done-callback completes with what `read`
/// makes of it; abandoned (shutdown) or interrupted, it cancels the future.
PendingResponse await_future(PyRef future, FutureReader read);

/// Where a handler's failure is reported: the request's policy, and the
/// method and path its log line names.
struct FailureSite {
  FailurePolicy policy;
  std::string method;
  std::string path;
};

/// "handler error: <type>: <text>" for the Python exception that is set
/// (cleared here), 400 when the text names a missing parameter, else 500;
/// under `site`'s policy also logged, hidden behind "Internal Server Error"
/// (the 500s) or kept with the answer.
Response handler_error_response(const FailureSite& site = {});

/// The exception's traceback as `traceback.format_exception` writes it (its
/// type and text alone when that fails).
std::string exception_traceback(PyObject* exception);

/// The exception a handler failure holds, borrowed: every `HandlerFailure`
/// is made here.
PyObject* kept_exception(const HandlerFailure& failure) noexcept;

}  // namespace ombrel::py
