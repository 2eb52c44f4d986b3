/*
 * Connects the core's WebSocket sessions to Python objects driven by the companion module. Session
 * threads post message, close and writable events to one process-wide inbox, a mutex-guarded list
 * signalled through an eventfd. The event loop's _websocket_deliver drains it under the
 * interpreter lock and hands each event to its PySink, which calls _feed, _closed_by or _writable
 * on the object that _bind attached. PyWebSocketHandler::open makes the sink and a
 * WebSocketConnection object owning both the connection and the sink, then calls the module's
 * _start. outgoing_message turns Python values into messages for send and publish.
 */
#include "bindings/websocket/py_websocket.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/app/py_handler.hpp"
#include "bindings/convert/json.hpp"
#include "bindings/toolkit/args.hpp"
#include "bindings/toolkit/gil.hpp"
#include "bindings/toolkit/guard.hpp"
#include "bindings/toolkit/native_type.hpp"
#include "bindings/toolkit/text.hpp"
#include "core/base/forced_unwind.hpp"
#include "core/base/json.hpp"
#include "core/websocket/topic_hub.hpp"

namespace ombrel::py {

namespace {

// The companion module's functions, imported once and kept.
PyObject* companion(const char* name) {
  // A failed import or a missing attribute throws PyErrorAlreadySet; the attribute's reference
  // goes to the caller, which keeps it.
  PyRef module = PyRef::checked(PyImport_ImportModule("ombrel_framework.websockets"));
  return PyRef::checked(PyObject_GetAttrString(module.get(), name)).release();
}

PyObject* start_function() {
  // A function-local static is initialized once, on the first call; if the import throws,
  // initialization is retried on the next call.
  static PyObject* start = companion("_start");  // one reference, kept for the process
  return start;
}

// --- the inbox: events of every session, for the event loop ---------------------

class PySink;

// data holds the payload for a message and the reason for a close; code is meaningful only for
// closed, and text only for message.
struct Event {
  enum class Kind { message, closed, writable };
  Kind kind;
  std::shared_ptr<PySink> sink;
  std::string data;
  bool text = false;
  std::uint16_t code = 0;
};

class Inbox {
 public:
  // Non-blocking, so take's read returns at once when the counter is already zero instead of
  // stalling the loop.
  Inbox() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

  int fd() const noexcept { return fd_; }

  // On a session's thread: only the first event into an empty inbox wakes
  // the loop, which then takes every event queued by then.
  void post(Event event) {
    // True only when this event lands in an empty list; otherwise a wake-up written earlier is
    // still pending for the batch.
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = events_.empty();
      events_.push_back(std::move(event));
    }
    // The write is done outside the lock; it adds 1 to the eventfd counter, and it is retried on
    // EINTR so a signal does not drop the wake-up.
    if (first) {
      const std::uint64_t one = 1;
      ssize_t written = 0;
      do {
        written = ::write(fd_, &one, sizeof one);
      } while (written < 0 && errno == EINTR);
    }
  }

  // The read comes before the swap: an event posted after the read either finds the list non-empty
  // and is taken by this swap, or finds it emptied and writes a new wake-up.
  std::vector<Event> take() {
    std::uint64_t count = 0;
    // Zeroes the counter; with nothing to read, the non-blocking read fails with EAGAIN and the
    // result is ignored either way.
    [[maybe_unused]] const ssize_t taken = ::read(fd_, &count, sizeof count);  // resets the wake-up
    std::vector<Event> arrived;
    std::lock_guard lock(mutex_);
    arrived.swap(events_);
    return arrived;
  }

 private:
  int fd_;
  std::mutex mutex_;
  std::vector<Event> events_;
};

Inbox& inbox() {
  // Allocated once and never destroyed, so no destructor runs on it at exit while session threads
  // may still post.
  static Inbox* one = new Inbox();  // the sessions of every server of the process share it
  return *one;
}

// Where a session's events go: the inbox, addressed to the WebSocket object
// the companion module bound (touched only with the interpreter lock).
class PySink final : public WebSocketSink, public std::enable_shared_from_this<PySink> {
 public:
  // shared_from_this keeps the sink alive inside each queued event until it is delivered; it
  // requires the sink to be owned by a shared_ptr, as open's make_shared does.
  void message(std::string data, bool text) override {
    inbox().post(Event{Event::Kind::message, shared_from_this(), std::move(data), text, 0});
  }
  void closed(std::uint16_t code, std::string reason) override {
    // The close reason travels in data, the same field a message uses for its payload.
    inbox().post(Event{Event::Kind::closed, shared_from_this(), std::move(reason), true, code});
  }
  void writable() override { inbox().post(Event{Event::Kind::writable, shared_from_this(), {}, false, 0}); }

  // With the interpreter lock, from here on.
  void bind(PyRef target) {
    // A close that arrived before the Python object was bound goes straight to the new target, and
    // target_ is left empty.
    if (pending_close_) {
      deliver_closed(target.get(), pending_close_->first, pending_close_->second);
      return;
    }
    target_ = AnyThreadRef(std::move(target));
  }

  void deliver(Event& event) {
    PyObject* target = target_.get();
    // Before a target is bound, message and writable events are dropped; only a close is kept, for
    // bind to deliver.
    if (target == nullptr) {
      if (event.kind == Event::Kind::closed) pending_close_.emplace(event.code, std::move(event.data));
      return;
    }
    switch (event.kind) {
      case Event::Kind::message: {
        // Text messages become str and binary ones bytes; a failing conversion throws out of
        // deliver.
        PyRef payload = event.text ? text_to_py(event.data)
                                   : PyRef::checked(PyBytes_FromStringAndSize(
                                         event.data.data(), static_cast<Py_ssize_t>(event.data.size())));
        PyRef name = PyRef::checked(PyUnicode_InternFromString("_feed"));
        PyRef done = PyRef::steal(PyObject_CallMethodOneArg(target, name.get(), payload.get()));
        // A failing callback is reported as unraisable, which also clears the error.
        if (!done) PyErr_WriteUnraisable(target);
        return;
      }
      case Event::Kind::closed: {
        // take empties target_ before the call, so events after the close find no target; the
        // local PyRef keeps the object alive while _closed_by runs.
        PyRef owned = target_.take();
        deliver_closed(owned.get(), event.code, event.data);
        return;
      }
      case Event::Kind::writable: {
        PyRef done = PyRef::steal(PyObject_CallMethod(target, "_writable", nullptr));
        if (!done) PyErr_WriteUnraisable(target);
        return;
      }
    }
  }

 private:
  // The "iO" format passes the code as int and the reason as a str.
  static void deliver_closed(PyObject* target, std::uint16_t code, const std::string& reason) {
    PyRef text = text_to_py(reason);
    PyRef done = PyRef::steal(PyObject_CallMethod(target, "_closed_by", "iO", static_cast<int>(code), text.get()));
    if (!done) PyErr_WriteUnraisable(target);
  }

  // Set by bind, emptied by the closed event; read only with the interpreter lock.
  AnyThreadRef target_;
  // The close code and reason seen before bind, held until bind delivers them.
  std::optional<std::pair<std::uint16_t, std::string>> pending_close_;
};

// --- the connection object -------------------------------------------------------

struct ConnectionParts {
  // Both are shared with the core's session, which keeps its own owners.
  std::shared_ptr<WebSocketConnection> connection;
  std::shared_ptr<PySink> sink;
};

// parts is allocated with new in open right after tp_alloc; dealloc_owning is given this member in
// the type's slots.
struct PyConnection {
  PyObject_HEAD
  ConnectionParts* parts;  // owned
};

// Assumes parts is set: objects of this type come only from open, because tp_new refuses
// construction.
WebSocketConnection& connection_of(PyConnection* self) { return *self->parts->connection; }

PyRef bind_impl(PyConnection* self, PyObject* target) {
  // borrow gives the sink a reference of its own to the WebSocket object.
  self->parts->sink->bind(PyRef::borrow(target));
  return PyRef::borrow(Py_None);
}
const Signature kBind = Signature::method("WebSocketConnection", "_bind", {arg("websocket")},
                                          "Sends the connection's events to websocket._feed/_closed_by/_writable.");

PyRef accept_impl(PyConnection* self, std::optional<std::string_view> subprotocol, PyObject* headers) {
  HeaderList fields;
  // headers may be None or absent (nullptr); either way no extra response fields are sent.
  if (headers != Py_None && headers != nullptr) fields = response_headers(headers);
  std::optional<std::string> chosen;
  if (subprotocol) chosen.emplace(*subprotocol);
  // accept reports a refusal as a message; it is raised as RuntimeError.
  if (auto refused = connection_of(self).accept(std::move(chosen), std::move(fields))) {
    raise(PyExc_RuntimeError, refused->c_str());
  }
  return PyRef::borrow(Py_None);
}
const Signature kAccept = Signature::method("WebSocketConnection", "accept",
                                            {arg("subprotocol", "None"), arg("headers", "None")},
                                            "Completes the handshake.");

PyRef refuse_impl(PyConnection* self, std::uint16_t status) {
  connection_of(self).refuse(status);
  return PyRef::borrow(Py_None);
}
const Signature kRefuse =
    Signature::method("WebSocketConnection", "refuse", {arg("status")}, "Answers the handshake with an HTTP status.");

PyRef send_impl(PyConnection* self, PyObject* message) {
  const SendOutcome outcome = connection_of(self).send(outgoing_message(message));
  // The outcome's numeric value is returned as is: 0, 1 or 2 as the docstring states.
  return PyRef::checked(PyLong_FromLong(static_cast<long>(outcome)));
}
const Signature kSend = Signature::method(
    "WebSocketConnection", "send", {arg("message")},
    "Queues a message: 0 queued, 1 queued past the send buffer (wait for _writable), 2 closed.");

PyRef close_impl(PyConnection* self, std::uint16_t code, std::string_view reason) {
  connection_of(self).close(code, std::string(reason));
  return PyRef::borrow(Py_None);
}
const Signature kClose = Signature::method("WebSocketConnection", "close", {arg("code"), arg("reason")},
                                           "Sends what is queued, then the close frame.");

PyRef fail_impl(PyConnection* self, std::string_view detail) {
  connection_of(self).fail(std::string(detail));
  return PyRef::borrow(Py_None);
}
const Signature kFail = Signature::method("WebSocketConnection", "fail", {arg("detail")},
                                          "The handler raised: its failure line, then close 1011 (500 before accept).");

PyRef consumed_impl(PyConnection* self, std::uint64_t bytes) {
  connection_of(self).consumed(bytes);
  return PyRef::borrow(Py_None);
}
const Signature kConsumed =
    Signature::method("WebSocketConnection", "consumed", {arg("size")}, "The handler took a message of this size.");

PyRef subscribe_impl(PyConnection* self, std::string_view topic) {
  return PyRef::borrow(connection_of(self).subscribe(std::string(topic)) ? Py_True : Py_False);
}
const Signature kSubscribe =
    Signature::method("WebSocketConnection", "subscribe", {arg("topic")}, "Joins a topic; whether it was new.");

PyRef unsubscribe_impl(PyConnection* self, std::string_view topic) {
  return PyRef::borrow(connection_of(self).unsubscribe(std::string(topic)) ? Py_True : Py_False);
}
const Signature kUnsubscribe =
    Signature::method("WebSocketConnection", "unsubscribe", {arg("topic")}, "Leaves a topic; whether it was in it.");

// Each entry's argument converters follow the order of its implementation's parameters; the
// all-null entry ends the table.
PyMethodDef connection_methods[] = {
    method_def<kBind, bind_impl, Object>(),
    method_def<kAccept, accept_impl, Opt<Str>, Object>(),
    method_def<kRefuse, refuse_impl, U16>(),
    method_def<kSend, send_impl, Object>(),
    method_def<kClose, close_impl, U16, Str>(),
    method_def<kFail, fail_impl, Str>(),
    method_def<kConsumed, consumed_impl, U64>(),
    method_def<kSubscribe, subscribe_impl, Str>(),
    method_def<kUnsubscribe, unsubscribe_impl, Str>(),
    {nullptr, nullptr, 0, nullptr},
};

// Connections come only from the server.
PyObject* refuse_construction(PyObject*, PyObject* const*, std::size_t, PyObject*) noexcept {
  // Serves both as make_type's constructor argument and, through the adapter below, as the type's
  // tp_new.
  PyErr_SetString(PyExc_TypeError, "No constructor defined for WebSocketConnection");
  return nullptr;
}

// Adapts the function to the tp_new signature.
PyObject* refuse_construction_new(PyTypeObject*, PyObject*, PyObject*) noexcept {
  return refuse_construction(nullptr, nullptr, 0, nullptr);
}

PyType_Slot connection_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(refuse_construction_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_owning<PyConnection, &PyConnection::parts>)},
    {Py_tp_methods, connection_methods},
    {Py_tp_doc, const_cast<char*>("The server's side of one WebSocket, driven by ombrel_framework.websockets.")},
    {0, nullptr},
};

// Py_TPFLAGS_IMMUTABLETYPE stops Python code from setting attributes on the class; without
// Py_TPFLAGS_BASETYPE it cannot be subclassed.
PyType_Spec connection_spec = {
    "ombrel_framework._ombrel.WebSocketConnection", sizeof(PyConnection), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, connection_slots,
};

// open allocates objects from this, so the type must be made before any WebSocket route opens.
PyTypeObject* connection_type = nullptr;  // set when the module is made; kept by it

// --- the route target ----------------------------------------------------------

class PyWebSocketHandler final : public WebSocketHandler {
 public:
  explicit PyWebSocketHandler(PyRef handler) : handler_(std::move(handler)) {}

  // Runs on a session's thread; the sink is made before the interpreter lock is taken so it can be
  // returned whether or not the handler starts.
  std::shared_ptr<WebSocketSink> open(Request request, std::shared_ptr<WebSocketConnection> connection) const override {
    auto sink = std::make_shared<PySink>();
    ThreadGil gil;
    try {
      PyRef dict = request_dict(request);
      // tp_alloc zero-fills the object, so parts is null until the next line sets it.
      PyRef object = PyRef::checked(connection_type->tp_alloc(connection_type, 0));
      reinterpret_cast<PyConnection*>(object.get())->parts = new ConnectionParts{connection, sink};
      // Only the call's failure matters; the result is dropped when this scope ends.
      PyRef started =
          PyRef::checked(PyObject_CallFunctionObjArgs(start_function(), handler_.get(), object.get(), dict.get(), nullptr));
    } catch (...) {
      // A forced unwind is rethrown before anything else is done with the exception.
      rethrow_if_forced_unwind();
      // Any other exception becomes a set Python error, which is then taken out so the session's
      // failure can carry its traceback.
      set_error_from_current_exception();
      PyRef raised = take_raised_exception();
      // Without a raised exception to show, a fixed message is used instead of a traceback.
      connection->fail(raised ? exception_traceback(raised.get()) : std::string("the handler could not start"));
    }
    // Returned on failure too; no object was bound, so the sink keeps only a close.
    return sink;
  }

 PyObject* callable() const noexcept { return handler_.get(); }

 private:
  AnyThreadRef handler_;
};

// The loop registers this descriptor as a reader and calls _websocket_deliver when it is readable.
PyRef inbox_impl(PyObject*) { return PyRef::checked(PyLong_FromLong(inbox().fd())); }
const Signature kInbox("_websocket_inbox", {}, "The descriptor the event loop watches for WebSocket events.");

PyRef deliver_impl(PyObject*) {
  // Drains every queued event at once, under the interpreter lock this call runs with.
  std::vector<Event> arrived = inbox().take();
  for (Event& event : arrived) {
    event.sink->deliver(event);
    // An error a delivery leaves set is reported and cleared, so the next event starts with none
    // pending.
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  }
  return PyRef::borrow(Py_None);
}
const Signature kDeliver("_websocket_deliver", {}, "Hands the queued WebSocket events to their objects.");

}  // namespace

PyMethodDef websocket_inbox_def = method_def<kInbox, inbox_impl>();
PyMethodDef websocket_deliver_def = method_def<kDeliver, deliver_impl>();

std::shared_ptr<const WebSocketHandler> websocket_handler(PyObject* handler) {
  static PyObject* check = companion("_check_handler");  // one reference, kept for the process
  // _check_handler raises for a handler it rejects; its return value is not used.
  PyRef checked = PyRef::checked(PyObject_CallOneArg(check, handler));
  // borrow gives the route target its own reference to the handler.
  return std::make_shared<const PyWebSocketHandler>(PyRef::borrow(handler));
}

PyObject* websocket_handler_callable(const WebSocketHandler& handler) noexcept {
  // Null for a handler of any other class.
  const auto* target = dynamic_cast<const PyWebSocketHandler*>(&handler);
  return target != nullptr ? target->callable() : nullptr;
}

std::shared_ptr<const OutgoingMessage> outgoing_message(PyObject* value) {
  auto message = std::make_shared<OutgoingMessage>();
  // str and its subclasses are tested first; lone surrogates make utf8_view throw.
  if (PyUnicode_Check(value)) {
    message->payload = std::string(utf8_view(value));
    message->text = true;
  } else if (PyBytes_Check(value)) {
    message->payload.assign(PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value)));
    message->text = false;
  } else if (PyByteArray_Check(value) || PyMemoryView_Check(value)) {
    Py_buffer view;
    // PyBUF_SIMPLE asks for a contiguous buffer, so a non-contiguous memoryview throws here; the
    // bytes are copied before the view is released.
    check(PyObject_GetBuffer(value, &view, PyBUF_SIMPLE));
    message->payload.assign(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    message->text = false;
  } else {
    // Any other value (int, None, dict, list) is sent as its JSON text; a value py_to_json cannot
    // convert throws.
    append_json(message->payload, py_to_json(value));
    message->text = true;
  }
  return message;
}

PyRef publish_message(std::string_view topic, PyObject* message) {
  // The message is built while the lock is still held, since it reads the Python object.
  std::shared_ptr<const OutgoingMessage> outgoing = outgoing_message(message);
  std::size_t taken = 0;
  {
    // The interpreter lock is released only for the hub's publish, which handles no Python
    // objects.
    ReleasedGil released;
    taken = TopicHub::process().publish(topic, outgoing);
  }
  // The number of subscribers that took the message, as an int.
  return PyRef::checked(PyLong_FromSize_t(taken));
}

PyRef make_websocket_connection_type(PyObject* module) {
  PyRef type = make_type(module, connection_spec, refuse_construction);
  // Recorded for open, which allocates from it; the module's reference keeps the type alive.
  connection_type = reinterpret_cast<PyTypeObject*>(type.get());
  return type;
}

}  // namespace ombrel::py
