#include "bindings/app/py_body_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "bindings/app/py_handler.hpp"
#include "bindings/convert/json.hpp"
#include "bindings/toolkit/args.hpp"
#include "bindings/toolkit/gil.hpp"
#include "bindings/toolkit/guard.hpp"
#include "bindings/toolkit/text.hpp"
#include "core/base/forced_unwind.hpp"
#include "core/base/json.hpp"
#include "core/http/body_stream.hpp"
#include "core/http/piece_handover.hpp"
#include "core/server/terminal.hpp"
#include "core/static_files/file_answer.hpp"
#include "core/static_files/media_types.hpp"

namespace ombrel::py {

namespace {

// The class the companion package defines, found once its module has been
// imported (before that no value can be one of its instances). One
// reference, kept for the process.
PyObject* responses_class(const char* name, PyObject*& found) {
  if (found != nullptr) return found;
  PyRef module_name = PyRef::checked(PyUnicode_FromString("ombrel_framework.responses"));
  PyRef module = PyRef::steal(PyImport_GetModule(module_name.get()));
  if (!module) {
    if (PyErr_Occurred()) throw PyErrorAlreadySet{};
    return nullptr;
  }
  found = PyRef::checked(PyObject_GetAttrString(module.get(), name)).release();
  return found;
}

PyObject* streaming_response_class() {
  static PyObject* found = nullptr;
  return responses_class("StreamingResponse", found);
}

// FileResponse is a StreamingResponse: the one check of every other value stays.
PyObject* file_response_class() {
  static PyObject* found = nullptr;
  return responses_class("FileResponse", found);
}

// The traceback of the exception that is set (cleared here), as text.
std::string take_traceback_text() {
  PyRef exception = take_raised_exception();
  if (!exception) return "SystemError: a stream failed without an exception";
  return exception_traceback(exception.get());
}

// A piece of body from what the producer yielded: str as UTF-8, bytes-like
// objects as they are.
Response piece_of(PyObject* item) {
  if (PyUnicode_Check(item)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(item, &size);
    if (data == nullptr) return failed_piece(take_traceback_text());
    return data_piece(std::string(data, static_cast<std::size_t>(size)));
  }
  if (PyBytes_Check(item)) {
    return data_piece(std::string(PyBytes_AS_STRING(item), static_cast<std::size_t>(PyBytes_GET_SIZE(item))));
  }
  if (PyObject_CheckBuffer(item)) {
    Py_buffer view;
    if (PyObject_GetBuffer(item, &view, PyBUF_SIMPLE) < 0) return failed_piece(take_traceback_text());
    std::string bytes(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    return data_piece(std::move(bytes));
  }
  std::string text = "TypeError: a stream yields str or bytes, not ";
  text += type_name(item);
  return failed_piece(std::move(text));
}

// --- async producers: a pump on the companion event loop hands pieces over ------

// The pump's module, imported on the first async stream and kept.
PyObject* pump_start() {
  static PyObject* start = nullptr;  // one reference, never given back
  if (start == nullptr) {
    PyRef module = PyRef::checked(PyImport_ImportModule("ombrel_framework.stream_pump"));
    start = PyRef::checked(PyObject_GetAttrString(module.get(), "start")).release();
  }
  return start;
}

constexpr const char* kHandoverCapsule = "ombrel.piece_handover";

PieceHandover& handover_in(PyObject* capsule) {
  void* pointer = PyCapsule_GetPointer(capsule, kHandoverCapsule);
  if (pointer == nullptr) throw PyErrorAlreadySet{};
  return **static_cast<std::shared_ptr<PieceHandover>*>(pointer);
}

void delete_handover(PyObject* capsule) {
  delete static_cast<std::shared_ptr<PieceHandover>*>(PyCapsule_GetPointer(capsule, kHandoverCapsule));
}

// put(item): None to go on, True to wait for the writer, False to stop (the
// writer left, or the item cannot be sent: the stream then fails).
PyRef handover_put_impl(PyObject* capsule, PyObject* item) {
  PieceHandover& handover = handover_in(capsule);
  Response piece = piece_of(item);
  if (piece_kind(piece) != PieceKind::data) {
    handover.finish(std::move(piece));
    return PyRef::borrow(Py_False);
  }
  switch (handover.put(std::move(piece))) {
    case PieceHandover::Put::room:
      return PyRef::borrow(Py_None);
    case PieceHandover::Put::full:
      return PyRef::borrow(Py_True);
    case PieceHandover::Put::stop:
      break;
  }
  return PyRef::borrow(Py_False);
}

// finish(outcome): None when the producer ended, else what stopped it.
PyRef handover_finish_impl(PyObject* capsule, PyObject* outcome) {
  PieceHandover& handover = handover_in(capsule);
  if (outcome == Py_None) {
    handover.finish(end_piece());
  } else if (PyErr_GivenExceptionMatches(outcome, PyExc_BaseException) &&
             std::string_view(type_name(outcome)) == "CancelledError") {
    handover.finish(failed_piece("CancelledError: the stream was cancelled"));
  } else {
    handover.finish(failed_piece(exception_traceback(outcome)));
  }
  return PyRef::borrow(Py_None);
}

const Signature kHandoverPut("put", {arg("item")}, "Hands a piece of a streamed body to the server.");
const Signature kHandoverFinish("finish", {arg("outcome")}, "Tells the server how a stream's producer ended.");
PyMethodDef handover_put_def = method_def<kHandoverPut, handover_put_impl, Object>();
PyMethodDef handover_finish_def = method_def<kHandoverFinish, handover_finish_impl, Object>();

// Starts the pump of `iterator`; the pump object, whose wake() and cancel()
// the stream calls.
PyRef start_pump(PyObject* iterator, const std::shared_ptr<PieceHandover>& handover) {
  auto* owned = new std::shared_ptr<PieceHandover>(handover);
  PyRef capsule = PyRef::steal(PyCapsule_New(owned, kHandoverCapsule, delete_handover));
  if (!capsule) {
    delete owned;
    throw PyErrorAlreadySet{};
  }
  PyRef put = PyRef::checked(PyCFunction_New(&handover_put_def, capsule.get()));
  PyRef finish = PyRef::checked(PyCFunction_New(&handover_finish_def, capsule.get()));
  return PyRef::checked(PyObject_CallFunctionObjArgs(pump_start(), iterator, put.get(), finish.get(), nullptr));
}

Response read_close_future(PyObject* future) {
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (cancelled && cancelled.get() == Py_False) {
    PyRef value = PyRef::steal(PyObject_CallMethod(future, "result", nullptr));
    if (!value) PyErr_WriteUnraisable(future);  // the producer's cleanup failed: said, not answered
  }
  PyErr_Clear();
  return end_piece();
}

class PyBodyStream final : public BodyStream, public std::enable_shared_from_this<PyBodyStream> {
 public:
  PyBodyStream(PyRef iterator, bool is_async, std::uint64_t keepalive_ms) noexcept
      : iterator_(std::move(iterator)), async_(is_async), keepalive_ms_(keepalive_ms) {}

  // A stream dropped unclosed (its server stopped) stops its pump at the
  // producer's next piece: nothing here may call into the interpreter.
  ~PyBodyStream() override { handover_->stop(); }

  std::uint64_t keepalive_ms() const noexcept override { return keepalive_ms_; }
  std::string_view keepalive_piece() const noexcept override { return ": ping\n\n"; }
  void write_directly(DirectWriter* writer) override {
    if (async_) handover_->write_directly(writer);
  }

  PendingResponse next() override {
    if (async_ && pump_started_) return take_async();
    return PendingResponse::on_worker([self = shared_from_this()]() -> PendingResponse {
      ThreadGil gil;
      try {
        if (!self->async_) return self->pull_sync();
        PyRef pump = start_pump(self->iterator_.get(), self->handover_);
        // A server that goes away without closing the stream (shutdown)
        // abandons its wait: the producer is stopped then, not left running.
        self->handover_->on_abandon([pump = AnyThreadRef(pump.copy())]() mutable {
          ThreadGil gil;
          PyRef owned = pump.take();
          PyRef cancelled = PyRef::steal(PyObject_CallMethod(owned.get(), "cancel", nullptr));
          if (!cancelled) PyErr_WriteUnraisable(owned.get());
        });
        self->pump_ = AnyThreadRef(std::move(pump));
        self->pump_started_ = true;
        return self->take_async();
      } catch (...) {
        rethrow_if_forced_unwind();  // the interpreter ends this thread
        set_error_from_current_exception();
        return failed_piece(take_traceback_text());
      }
    });
  }

  PendingResponse close() override {
    return PendingResponse::on_worker([self = shared_from_this()]() -> PendingResponse {
      ThreadGil gil;
      try {
        return self->pump_started_ ? self->stop_pump() : self->close_now();
      } catch (...) {
        rethrow_if_forced_unwind();
        PyErr_Clear();
        return end_piece();
      }
    });
  }

 private:
  PendingResponse pull_sync() {
    PyRef item = PyRef::steal(PyIter_Next(iterator_.get()));
    if (item) return piece_of(item.get());
    if (PyErr_Occurred()) return failed_piece(take_traceback_text());
    return end_piece();
  }

  // The next piece from the pump: there already, or an outcome it completes.
  // Only a pump waiting for room needs the interpreter, to be woken.
  PendingResponse take_async() {
    PieceHandover::Taken taken = handover_->take();
    if (taken.piece.is_external()) {
      std::weak_ptr<PieceHandover> handover = handover_;
      const ExternalOutcome* reader = taken.piece.external().get();
      taken.piece.external()->on_cancel([handover, reader] {
        if (auto open = handover.lock()) open->abandon(reader);
      });
    }
    if (!taken.wake_producer) return std::move(taken.piece);
    return PendingResponse::on_worker([self = shared_from_this(), piece = std::move(taken.piece)]() mutable {
      ThreadGil gil;
      PyRef woken = PyRef::steal(PyObject_CallMethod(self->pump_.get(), "wake", nullptr));
      if (!woken) PyErr_WriteUnraisable(self->pump_.get());
      return std::move(piece);
    });
  }

  // Stops a running pump: the producer's cleanup runs in the pump's task.
  PendingResponse stop_pump() {
    std::shared_ptr<ExternalOutcome> stopping = handover_->stop();
    if (!stopping) return end_piece();
    PyRef cancelled = PyRef::steal(PyObject_CallMethod(pump_.get(), "cancel", nullptr));
    if (!cancelled) {
      PyErr_WriteUnraisable(pump_.get());
      return end_piece();
    }
    return PendingResponse::external(std::move(stopping));
  }

  // Runs the cleanup (`finally:` blocks) of a producer never pulled:
  // close() of a generator, aclose() of an async one, on the event loop.
  PendingResponse close_now() {
    const char* method = async_ ? "aclose" : "close";
    PyRef close = PyRef::steal(PyObject_GetAttrString(iterator_.get(), method));
    if (!close) {
      PyErr_Clear();  // an iterator with nothing to clean up
      return end_piece();
    }
    PyRef result = PyRef::steal(PyObject_CallNoArgs(close.get()));
    if (!result) {
      PyErr_WriteUnraisable(close.get());
      return end_piece();
    }
    if (!async_) return end_piece();
    return await_future(submit_awaitable(result.get()), read_close_future);
  }

  AnyThreadRef iterator_;
  bool async_;
  std::uint64_t keepalive_ms_;
  // Async producers: set by the first pull, read by the writer only (its
  // pulls and close never overlap).
  bool pump_started_ = false;
  AnyThreadRef pump_;
  std::shared_ptr<PieceHandover> handover_ = std::make_shared<PieceHandover>();
};

// An event stream's ping interval ("ping_ms", None or a positive int); 0 for
// other streams.
std::uint64_t keepalive_of(PyObject* response) {
  PyRef ping = PyRef::steal(PyObject_GetAttrString(response, "ping_ms"));
  if (!ping) {
    PyErr_Clear();
    return 0;
  }
  if (ping.get() == Py_None) return 0;
  const unsigned long long ms = PyLong_Check(ping.get()) ? PyLong_AsUnsignedLongLong(ping.get()) : 0;
  if (PyErr_Occurred()) throw PyErrorAlreadySet{};
  return ms;
}

void report_file_failure(std::string_view line) { print_message(Color::red, "ombrel: " + std::string(line)); }

// A FileResponse's answer, its preconditions left to the server (the
// request is not known here). A file that cannot be opened answers 404
// (500 when it is there but unreadable), and says so in the log.
Response file_response(PyObject* result) {
  PyRef path_object = PyRef::checked(PyObject_GetAttrString(result, "path"));
  if (!PyUnicode_Check(path_object.get())) {
    PyErr_Format(PyExc_TypeError, "a FileResponse's path must be str, not %s", type_name(path_object.get()));
    throw PyErrorAlreadySet{};
  }
  PyRef encoded = PyRef::checked(PyUnicode_EncodeFSDefault(path_object.get()));
  const std::string path(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
  FileRepresentation file;
  PyRef headers = PyRef::checked(PyObject_GetAttrString(result, "headers"));
  if (headers.get() != Py_None) file.extra = response_headers(headers.get());
  PyRef media_type = PyRef::checked(PyObject_GetAttrString(result, "media_type"));
  file.media_type = PyUnicode_Check(media_type.get()) ? std::string(utf8_view(media_type.get()))
                                                      : std::string(media_type_for(path));
  file.name = "file " + path;

  int fd = -1;
  int error = 0;
  struct stat info {};
  {
    ReleasedGil released;  // a slow disk holds up no other handler
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0 || ::fstat(fd, &info) != 0) {
      error = errno;
    } else if (!S_ISREG(info.st_mode)) {
      error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    }
  }
  if (error != 0) {
    if (fd >= 0) ::close(fd);
    report_file_failure("FileResponse cannot send " + path + ": " + std::strerror(error));
    const bool missing = error == ENOENT || error == ENOTDIR || error == EISDIR || error == EINVAL;
    return missing ? Response::not_found() : Response::internal_server_error();
  }
  file.file = std::make_shared<const FileHandle>(fd);
  file.size = static_cast<std::uint64_t>(info.st_size);
  file.validators = validators_of(file.size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
  return answer_file(std::move(file), Preconditions{}, 0, report_file_failure, Decided::later);
}

PyRef json_text_impl(PyObject*, PyObject* value) {
  std::string text;
  append_json(text, py_to_json(value));
  return text_to_py(text);
}
const Signature kJsonText("_json_text", {arg("value")}, "The compact JSON text of a handler's result.");

// The response the server would send for a handler's result (streams
// aside), as a dict a middleware can read and change: "body" (bytes),
// "status" (int) and "headers", a repeated field as a list of its values.
PyRef response_envelope_impl(PyObject*, PyObject* value) {
  const Response response = py_value_to_response(value);
  PyRef headers = PyRef::checked(PyDict_New());
  for (const auto& [name, field] : response.headers) {
    PyRef key = text_to_py(name);
    PyRef text = text_to_py(field);
    PyObject* earlier = PyDict_GetItemWithError(headers.get(), key.get());
    if (earlier == nullptr && PyErr_Occurred()) throw PyErrorAlreadySet{};
    if (earlier == nullptr) {
      check(PyDict_SetItem(headers.get(), key.get(), text.get()));
    } else if (PyList_Check(earlier)) {
      check(PyList_Append(earlier, text.get()));
    } else {
      PyRef both = PyRef::checked(PyList_New(2));
      PyList_SET_ITEM(both.get(), 0, PyRef::borrow(earlier).release());
      PyList_SET_ITEM(both.get(), 1, text.release());
      check(PyDict_SetItem(headers.get(), key.get(), both.get()));
    }
  }
  PyRef body =
      PyRef::checked(PyBytes_FromStringAndSize(response.body.data(), static_cast<Py_ssize_t>(response.body.size())));
  return PyRef::checked(Py_BuildValue("{sOsisO}", "body", body.get(), "status", static_cast<int>(response.status),
                                      "headers", headers.get()));
}
const Signature kResponseEnvelope("_response_envelope", {arg("value")},
                                  "The response for a handler's result as a dict: body (bytes), status, headers.");

}  // namespace

PyMethodDef json_text_def = method_def<kJsonText, json_text_impl, Object>();
PyMethodDef response_envelope_def = method_def<kResponseEnvelope, response_envelope_impl, Object>();

std::optional<Response> streamed_response(PyObject* result) {
  // The values handlers return most are never streams: no lookup for them.
  PyTypeObject* type = Py_TYPE(result);
  if (result == Py_None || type == &PyDict_Type || type == &PyUnicode_Type || type == &PyList_Type ||
      type == &PyBytes_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type) {
    return std::nullopt;
  }
  PyObject* stream_class = streaming_response_class();
  if (stream_class == nullptr) return std::nullopt;
  const int is_stream = PyObject_IsInstance(result, stream_class);
  if (is_stream < 0) throw PyErrorAlreadySet{};
  if (is_stream == 0) return std::nullopt;

  PyObject* file_class = file_response_class();
  const int is_file = file_class == nullptr ? 0 : PyObject_IsInstance(result, file_class);
  if (is_file < 0) throw PyErrorAlreadySet{};
  if (is_file == 1) return file_response(result);

  Response response;
  PyRef status = PyRef::checked(PyObject_GetAttrString(result, "status"));
  const long code = PyLong_Check(status.get()) ? PyLong_AsLong(status.get()) : -1;
  if (code == -1 && PyErr_Occurred()) throw PyErrorAlreadySet{};
  if (code < 100 || code > 999) {
    PyErr_Format(PyExc_ValueError, "a response status must be an int from 100 to 999, not %R", status.get());
    throw PyErrorAlreadySet{};
  }
  response.status = static_cast<std::uint16_t>(code);
  PyRef headers = PyRef::checked(PyObject_GetAttrString(result, "headers"));
  if (headers.get() != Py_None) response.headers = response_headers(headers.get());
  PyRef media_type = PyRef::checked(PyObject_GetAttrString(result, "media_type"));
  if (media_type.get() != Py_None) {
    if (!PyUnicode_Check(media_type.get())) {
      PyErr_Format(PyExc_TypeError, "media_type must be str or None, not %s", type_name(media_type.get()));
      throw PyErrorAlreadySet{};
    }
    bool has_type = false;
    for (const auto& [name, value] : response.headers) has_type = has_type || is_content_type_name(name);
    if (!has_type) response.headers.emplace_back("content-type", utf8_view(media_type.get()));
  }

  PyRef content = PyRef::checked(PyObject_GetAttrString(result, "content"));
  const int is_async = PyObject_HasAttrString(content.get(), "__aiter__");
  PyRef iterator = is_async ? PyRef::checked(PyObject_CallMethod(content.get(), "__aiter__", nullptr))
                            : PyRef::checked(PyObject_GetIter(content.get()));
  response.stream = std::make_shared<PyBodyStream>(std::move(iterator), is_async != 0, keepalive_of(result));
  return response;
}

}  // namespace ombrel::py
