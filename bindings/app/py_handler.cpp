#include "bindings/app/py_handler.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "bindings/app/py_body_stream.hpp"
#include "bindings/app/py_request_body.hpp"
#include "bindings/convert/json.hpp"
#include "bindings/http/http_exception.hpp"
#include "bindings/http/request_keys.hpp"
#include "bindings/multipart/form_to_python.hpp"
#include "bindings/toolkit/args.hpp"
#include "bindings/toolkit/awaitable.hpp"
#include "bindings/toolkit/guard.hpp"
#include "bindings/toolkit/text.hpp"
#include "core/base/forced_unwind.hpp"
#include "core/server/terminal.hpp"

namespace ombrel::py {

namespace request_key {
StaticString method("method");
StaticString path("path");
StaticString body("body");
StaticString headers("headers");
StaticString params("params");
StaticString query("query");
StaticString state("state");
StaticString body_bytes("body_bytes");
StaticString query_string("query_string");
StaticString body_stream("body_stream");
StaticString form("form");
StaticString form_lists("form_lists");
StaticString files("files");
StaticString lifespan("lifespan");
StaticString session("session");
}  // namespace request_key

namespace {

void set_item(PyObject* dict, PyObject* key, const PyRef& value) { check(PyDict_SetItem(dict, key, value.get())); }

template <class Map>
PyRef text_dict(const Map& map) {
  return map_to_pydict(map, [](const std::string& value) { return text_to_py(value); });
}

// "<qualified type name>: <str(exception)>".
std::string exception_text(PyObject* exception) {
  std::string text;
  PyRef qualname =
      PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exception)), "__qualname__"));
  if (qualname && PyUnicode_Check(qualname.get())) {
    text = utf8_replacing(qualname.get());
  } else {
    PyErr_Clear();
    text = Py_TYPE(exception)->tp_name;
  }
  text += ": ";
  PyRef message = PyRef::steal(PyObject_Str(exception));
  if (message) {
    text += utf8_replacing(message.get());
  } else {
    PyErr_Clear();
    text += "<exception str() failed>";
  }
  return text;
}

Response error_response_for(std::string_view exception, bool generic_detail = false) {
  const bool missing_param = exception.find("missing path param") != std::string_view::npos ||
                             exception.find("missing query param") != std::string_view::npos ||
                             exception.find("missing body param") != std::string_view::npos;
  // The missing-parameter 400 says what the client got wrong; a 500's text is
  // the server's business.
  if (generic_detail && !missing_param) return Response::text(500, "Internal Server Error");
  std::string body = "handler error: ";
  body += exception;
  return Response::text(missing_param ? 400 : 500, body);
}

// A handler's exception held for the test client, which raises it again.
class PyHandlerFailure final : public HandlerFailure {
 public:
  explicit PyHandlerFailure(PyRef exception) noexcept : exception_(std::move(exception)) {}
  PyObject* exception() const noexcept { return exception_.get(); }

 private:
  AnyThreadRef exception_;
};

// The answer for the exception that is set (cleared here) under the
// request's policy: logged, its text hidden, kept, as asked.
Response failure_response(const FailureSite& site) {
  try {
    PyRef exception = take_raised_exception();
    if (!exception) {
      PyErr_SetString(PyExc_SystemError, "error return without exception set");
      exception = take_raised_exception();
    }
    if (site.policy.log_traceback)
      print_failure("handler failed", site.method, site.path, exception_traceback(exception.get()));
    Response response = error_response_for(exception_text(exception.get()), site.policy.generic_detail);
    if (site.policy.keep_exception) response.failure = std::make_shared<const PyHandlerFailure>(std::move(exception));
    return response;
  } catch (...) {
    rethrow_if_forced_unwind();
    PyErr_Clear();
    return Response::text(500, "handler error: <exception str() failed>");
  }
}

// A streamed response object, or any other value by the usual rules.
Response result_to_response(PyObject* result) {
  if (std::optional<Response> streamed = streamed_response(result)) return std::move(*streamed);
  return py_value_to_response(result);
}

Response convert_result(PyObject* result, const FailureSite& site) {
  try {
    return result_to_response(result);
  } catch (...) {
    rethrow_if_forced_unwind();
    set_error_from_current_exception();
    return failure_response(site);
  }
}

// The callable in the companion package that runs awaitables, looked up once
// and kept for the process (a failed import is tried again next time).
PyObject* async_submit() {
  static PyObject* submit = nullptr;  // one reference, never given back
  if (submit == nullptr) {
    PyRef runtime = PyRef::checked(PyImport_ImportModule("ombrel_framework.async_runtime"));
    submit = PyRef::checked(PyObject_GetAttrString(runtime.get(), "submit")).release();
  }
  return submit;
}

// The response for a handler's finished future: its value, the envelope of
// an HTTPException it raised, or the answer for any other exception.
Response finished_future_response(PyObject* future, const FailureSite& site) {
  PyRef value = PyRef::steal(PyObject_CallMethod(future, "result", nullptr));
  if (value) return convert_result(value.get(), site);
  PyRef exception = take_raised_exception();
  if (PyRef envelope = is_http_exception(exception.get())) return convert_result(envelope.get(), site);
  restore_raised_exception(std::move(exception));
  return failure_response(site);
}

// --- the future's done-callback ---------------------------------------------------
// A function object whose self is a capsule owning the request's outcome and
// how to read the future; the future calls it once it is done, on whatever
// thread finished it.

constexpr const char* kOutcomeCapsule = "ombrel.external_outcome";

struct AwaitedFuture {
  std::shared_ptr<ExternalOutcome> outcome;
  FutureReader read;
  // Set for a handler's own result, which `read` does not need.
  std::unique_ptr<FailureSite> site;
};

AwaitedFuture& awaited_in(PyObject* capsule) {
  void* pointer = PyCapsule_GetPointer(capsule, kOutcomeCapsule);
  if (pointer == nullptr) throw PyErrorAlreadySet{};
  return *static_cast<AwaitedFuture*>(pointer);
}

void delete_awaited(PyObject* capsule) {
  delete static_cast<AwaitedFuture*>(PyCapsule_GetPointer(capsule, kOutcomeCapsule));
}

PyRef awaited_done_impl(PyObject* capsule, PyObject* future) {
  AwaitedFuture& awaited = awaited_in(capsule);
  std::shared_ptr<ExternalOutcome> outcome = awaited.outcome;
  outcome->complete(PendingResponse::ready(awaited.site ? finished_future_response(future, *awaited.site)
                                                        : awaited.read(future)));
  return PyRef::borrow(Py_None);
}

const Signature kAwaitedDone("awaited_done", {arg("future")}, "Hands a finished handler future to the server.");
PyMethodDef awaited_done_def = method_def<kAwaitedDone, awaited_done_impl, Object>();

PyRef done_callback(std::shared_ptr<ExternalOutcome> outcome, FutureReader read, std::unique_ptr<FailureSite> site) {
  auto* owned = new AwaitedFuture{std::move(outcome), read, std::move(site)};
  PyRef capsule = PyRef::steal(PyCapsule_New(owned, kOutcomeCapsule, delete_awaited));
  if (!capsule) {
    delete owned;
    throw PyErrorAlreadySet{};
  }
  return PyRef::checked(PyCFunction_New(&awaited_done_def, capsule.get()));
}

PendingResponse await_result(PyRef future, FutureReader read, std::unique_ptr<FailureSite> site) {
  auto outcome = std::make_shared<ExternalOutcome>();
  outcome->on_cancel([future = AnyThreadRef(future.copy())]() mutable {
    ThreadGil gil;
    PyRef owned = future.take();
    PyRef cancelled = PyRef::steal(PyObject_CallMethod(owned.get(), "cancel", nullptr));
    if (!cancelled) PyErr_Clear();
  });
  PyRef callback = done_callback(outcome, read, std::move(site));
  PyRef added = PyRef::checked(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
  return PendingResponse::external(std::move(outcome));
}

// Where a request's failure is reported; the method and path are copied
// only when a log line needs them.
FailureSite failure_site(const Request& request) {
  FailureSite site{request.on_failure, {}, {}};
  if (site.policy.log_traceback) {
    site.method = request.method;
    site.path = request.path;
  }
  return site;
}

PendingResponse run_handler(PyObject* callable, const Request& request, RequestExtras extras, PyObject* lifespan) {
  PyRef dict = request_dict(request, extras, lifespan);
  PyRef result = PyRef::checked(PyObject_CallOneArg(callable, dict.get()));
  if (!is_awaitable(result.get())) return result_to_response(result.get());
  return await_result(submit_awaitable(result.get()), nullptr, std::make_unique<FailureSite>(failure_site(request)));
}

}  // namespace

namespace {

// The traceback from where the code raised: an awaited handler's exception
// comes back through the future's result(), whose frames come first and
// say nothing about the application.
PyObject* past_future_frames(PyObject* frames) {
  while (frames != nullptr && PyTraceBack_Check(frames)) {
    auto* entry = reinterpret_cast<PyTracebackObject*>(frames);
    PyRef code = PyRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(entry->tb_frame)));
    PyRef file = PyRef::steal(PyObject_GetAttrString(code.get(), "co_filename"));
    if (!file || !PyUnicode_Check(file.get())) {
      PyErr_Clear();
      break;
    }
    if (!utf8_replacing(file.get()).ends_with("concurrent/futures/_base.py")) break;
    frames = reinterpret_cast<PyObject*>(entry->tb_next);
  }
  return frames != nullptr ? frames : Py_None;
}

}  // namespace

std::string exception_traceback(PyObject* exception) {
  PyRef module = PyRef::steal(PyImport_ImportModule("traceback"));
  PyRef frames = PyRef::steal(PyException_GetTraceback(exception));
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
  PyRef lines = module ? PyRef::steal(PyObject_CallMethod(module.get(), "format_exception", "OOO", type, exception,
                                                          past_future_frames(frames.get())))
                       : PyRef();
  PyRef empty = PyRef::steal(PyUnicode_FromString(""));
  PyRef joined = lines && empty ? PyRef::steal(PyUnicode_Join(empty.get(), lines.get())) : PyRef();
  if (!joined) {
    PyErr_Clear();
    PyRef text = PyRef::steal(PyObject_Str(exception));
    if (!text) {
      PyErr_Clear();
      return type_name(exception);
    }
    return std::string(type_name(exception)) + ": " + utf8_replacing(text.get());
  }
  return utf8_replacing(joined.get());
}

PyObject* kept_exception(const HandlerFailure& failure) noexcept {
  return static_cast<const PyHandlerFailure&>(failure).exception();
}

PyRef submit_awaitable(PyObject* awaitable) { return PyRef::checked(PyObject_CallOneArg(async_submit(), awaitable)); }

// Completes the computation from the future's done-callback: no thread waits
// for it. A server that shuts down first (or a stream whose client left)
// cancels the future.
PendingResponse await_future(PyRef future, FutureReader read) { return await_result(std::move(future), read, nullptr); }

PyRef request_dict(const Request& request, RequestExtras extras, PyObject* lifespan) {
  PyRef dict = PyRef::checked(PyDict_New());
  set_item(dict.get(), request_key::method.get(), text_to_py(request.method));
  set_item(dict.get(), request_key::path.get(), text_to_py(request.path));
  set_item(dict.get(), request_key::body.get(), text_to_py(request.body));  // invalid UTF-8 becomes U+FFFD
  // Names are lower-case tokens and values visible ASCII, so the text is
  // already valid; a repeated name keeps its last value.
  set_item(dict.get(), request_key::headers.get(), text_dict(request.headers));
  set_item(dict.get(), request_key::params.get(), text_dict(request.params));
  set_item(dict.get(), request_key::query.get(), text_dict(request.query));
  PyRef state = map_to_pydict(request.state, json_to_py);
  // Live objects (a pool, a client): class-based routes leave this entry out
  // of their JSON check of "state".
  if (lifespan != nullptr) check(PyDict_SetItem(state.get(), request_key::lifespan.get(), lifespan));
  set_item(dict.get(), request_key::state.get(), state);
  if (extras.raw_body) {
    PyRef bytes =
        PyRef::checked(PyBytes_FromStringAndSize(request.body.data(), static_cast<Py_ssize_t>(request.body.size())));
    set_item(dict.get(), request_key::body_bytes.get(), bytes);
  }
  if (extras.query_string) set_item(dict.get(), request_key::query_string.get(), text_to_py(request.query_text));
  if (request.body_feed) set_item(dict.get(), request_key::body_stream.get(), body_stream_object(request.body_feed));
  if (request.form) {
    PyRef parts = form_to_python(*request.form);
    set_item(dict.get(), request_key::form.get(), PyRef::borrow(PyTuple_GET_ITEM(parts.get(), 0)));
    set_item(dict.get(), request_key::form_lists.get(), PyRef::borrow(PyTuple_GET_ITEM(parts.get(), 1)));
    set_item(dict.get(), request_key::files.get(), PyRef::borrow(PyTuple_GET_ITEM(parts.get(), 2)));
  }
  return dict;
}

Response handler_error_response(const FailureSite& site) { return failure_response(site); }

PendingResponse PyHandler::call(Request request) const {
  // All of it is one step, run where waiting for the interpreter lock (or a
  // handler that blocks) holds up no other connection. The handler lives as
  // long as the route table, which outlives every request.
  return PendingResponse::on_worker([this, request = std::move(request)]() -> PendingResponse {
    ThreadGil gil;
    try {
      return run_handler(callable_.get(), request, extras_, lifespan_.get());
    } catch (...) {
      rethrow_if_forced_unwind();  // the interpreter ends this thread
      set_error_from_current_exception();
      return failure_response(failure_site(request));
    }
  });
}

}  // namespace ombrel::py
