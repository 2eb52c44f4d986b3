#include "bindings/app/py_handler.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "bindings/convert/json.hpp"
#include "bindings/http/http_exception.hpp"
#include "bindings/http/request_keys.hpp"
#include "bindings/toolkit/guard.hpp"
#include "bindings/toolkit/text.hpp"

namespace ombrel::py {

namespace request_key {
StaticString method("method");
StaticString path("path");
StaticString body("body");
StaticString headers("headers");
StaticString params("params");
StaticString query("query");
StaticString state("state");
}  // namespace request_key

namespace {

void set_item(PyObject* dict, PyObject* key, const PyRef& value) { check(PyDict_SetItem(dict, key, value.get())); }

template <class Map>
PyRef text_dict(const Map& map) {
  return map_to_pydict(map, [](const std::string& value) { return text_to_py(value); });
}

// Plain values never are awaitable; anything else asks inspect.isawaitable,
// looked up once.
bool is_awaitable(PyObject* result) {
  PyTypeObject* type = Py_TYPE(result);
  if (result == Py_None || type == &PyUnicode_Type || type == &PyDict_Type || type == &PyList_Type ||
      type == &PyLong_Type || type == &PyBool_Type || type == &PyFloat_Type || type == &PyBytes_Type ||
      type == &PyTuple_Type) {
    return false;
  }
  static PyObject* isawaitable = nullptr;  // kept for the process
  if (isawaitable == nullptr) {
    PyRef inspect = PyRef::checked(PyImport_ImportModule("inspect"));
    isawaitable = PyRef::checked(PyObject_GetAttrString(inspect.get(), "isawaitable")).release();
  }
  PyRef answer = PyRef::checked(PyObject_CallOneArg(isawaitable, result));
  return check(PyObject_IsTrue(answer.get())) != 0;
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

Response error_response_for(std::string_view exception) {
  const bool missing_param = exception.find("missing path param") != std::string_view::npos ||
                             exception.find("missing query param") != std::string_view::npos ||
                             exception.find("missing body param") != std::string_view::npos;
  std::string body = "handler error: ";
  body += exception;
  return Response::text(missing_param ? 400 : 500, body);
}

Response convert_result(PyObject* result) {
  try {
    return py_value_to_response(result);
  } catch (...) {
    set_error_from_current_exception();
    return handler_error_response();
  }
}

// What the blocking job leaves for its continuation.
struct AwaitedOutcome {
  AnyThreadRef value;      // the awaitable's result, or the envelope of its HTTPException
  AnyThreadRef exception;  // any other exception it raised
};

// How often a wait for an awaitable's result looks whether the server is
// shutting down.
constexpr double kResultPollSeconds = 0.25;

// future.result(), waited for in slices so that a server shutting down does
// not wait for a coroutine that never ends: the future is then cancelled.
// Null with the exception set when the awaitable raised (or was cancelled).
PyRef wait_for_result(PyObject* future) {
  for (;;) {
    PyRef value = PyRef::steal(PyObject_CallMethod(future, "result", "d", kResultPollSeconds));
    if (value) return value;
    // A timeout of the wait leaves the future not done; an exception of the
    // awaitable itself (TimeoutError included) leaves it done.
    PyRef exception = take_raised_exception();
    PyRef done = PyRef::steal(PyObject_CallMethod(future, "done", nullptr));
    if (!done || PyObject_IsTrue(done.get()) != 0) {
      if (!done) PyErr_Clear();
      restore_raised_exception(std::move(exception));
      return PyRef();
    }
    if (blocking_job_should_stop()) {
      PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancel", nullptr));
      PyErr_Clear();
      PyErr_SetString(PyExc_RuntimeError, "async join: the server is shutting down");
      return PyRef();
    }
  }
}

// Waits for `future` (a concurrent.futures.Future-like object) on a
// blocking-pool thread, then converts its outcome on a worker thread.
PendingResponse await_future(PyRef future_ref) {
  auto outcome = std::make_shared<AwaitedOutcome>();
  return PendingResponse::after_blocking(
      [future = AnyThreadRef(std::move(future_ref)), outcome]() mutable {
        ThreadGil gil;
        PyRef owned_future = future.take();
        PyRef value = wait_for_result(owned_future.get());
        if (value) {
          outcome->value = AnyThreadRef(std::move(value));
          return;
        }
        PyRef exception = take_raised_exception();
        if (PyRef envelope = is_http_exception(exception.get())) {
          outcome->value = AnyThreadRef(std::move(envelope));
        } else {
          outcome->exception = AnyThreadRef(std::move(exception));
        }
      },
      [outcome](std::exception_ptr failure) -> PendingResponse {
        if (failure) {
          std::string reason = "job failed";
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& e) {
            reason = e.what();
          } catch (...) {}
          ThreadGil gil;  // the outcome's references go with the lock held
          outcome->value.reset();
          outcome->exception.reset();
          return error_response_for("RuntimeError: async join: " + reason);
        }
        ThreadGil gil;
        if (PyRef value = outcome->value.take()) return convert_result(value.get());
        PyRef exception = outcome->exception.take();
        return error_response_for(exception ? exception_text(exception.get()) : "SystemError: no outcome");
      });
}

PendingResponse run_handler(PyObject* callable, const Request& request) {
  PyRef dict = request_dict(request);
  PyRef result = PyRef::checked(PyObject_CallOneArg(callable, dict.get()));
  if (!is_awaitable(result.get())) return py_value_to_response(result.get());
  PyRef runtime = PyRef::checked(PyImport_ImportModule("ombrel_framework.async_runtime"));
  PyRef future = PyRef::checked(PyObject_CallMethod(runtime.get(), "submit", "O", result.get()));
  return await_future(std::move(future));
}

}  // namespace

PyRef request_dict(const Request& request) {
  PyRef dict = PyRef::checked(_PyDict_NewPresized(7));
  set_item(dict.get(), request_key::method.get(), text_to_py(request.method));
  set_item(dict.get(), request_key::path.get(), text_to_py(request.path));
  set_item(dict.get(), request_key::body.get(), text_to_py(request.body));  // invalid UTF-8 becomes U+FFFD
  // Names are lower-case tokens and values visible ASCII, so the text is
  // already valid; a repeated name keeps its last value.
  set_item(dict.get(), request_key::headers.get(), text_dict(request.headers));
  set_item(dict.get(), request_key::params.get(), text_dict(request.params));
  set_item(dict.get(), request_key::query.get(), text_dict(request.query));
  set_item(dict.get(), request_key::state.get(), map_to_pydict(request.state, json_to_py));
  return dict;
}

Response handler_error_response() noexcept {
  try {
    PyRef exception = take_raised_exception();
    if (!exception) return error_response_for("SystemError: error return without exception set");
    return error_response_for(exception_text(exception.get()));
  } catch (...) {
    PyErr_Clear();
    return Response::text(500, "handler error: <exception str() failed>");
  }
}

PendingResponse PyHandler::call(Request request) const {
  ThreadGil gil;
  try {
    return run_handler(callable_.get(), request);
  } catch (...) {
    set_error_from_current_exception();
    return handler_error_response();
  }
}

}  // namespace ombrel::py
