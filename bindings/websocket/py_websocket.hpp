#pragma once
// WebSocket routes for Python handlers: the handler as the core sees it,
// the connection object the companion module `ombrel_framework.websockets`
// drives, and the inbox that carries what peers send to the event loop.
//
// A session never takes the interpreter lock for a message: it queues the
// event in the process's inbox and wakes the event loop through an eventfd
// the loop watches; the loop's reader callback (`_websocket_deliver`) hands
// every queued event to its WebSocket object at once.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "bindings/toolkit/pyref.hpp"
#include "core/websocket/connection.hpp"

namespace ombrel::py {

/// The route target for `handler` (an `async def handler(ws)`; anything
/// else raises TypeError).
std::shared_ptr<const WebSocketHandler> websocket_handler(PyObject* handler);

/// The callable behind a target that websocket_handler made, else null:
/// what an App shows the garbage collector.
PyObject* websocket_handler_callable(const WebSocketHandler& handler) noexcept;

/// A message as `send` and `publish` take it: str is a text message, a
/// bytes-like object a binary one, anything else its JSON text.
std::shared_ptr<const OutgoingMessage> outgoing_message(PyObject* value);

/// `publish`: queues `message` for every subscriber of `topic` in this
/// process, without the interpreter lock; how many took it.
PyRef publish_message(std::string_view topic, PyObject* message);

/// Module members: the connection class and the inbox functions.
PyRef make_websocket_connection_type(PyObject* module);
extern PyMethodDef websocket_inbox_def;
extern PyMethodDef websocket_deliver_def;

}  // namespace ombrel::py
