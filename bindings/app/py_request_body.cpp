#include "bindings/app/py_request_body.hpp"

#include <utility>

#include "bindings/convert/json.hpp"
#include "bindings/toolkit/args.hpp"
#include "bindings/toolkit/gil.hpp"
#include "bindings/toolkit/guard.hpp"
#include "bindings/toolkit/text.hpp"

namespace ombrel::py {

namespace {

constexpr const char* kFeedCapsule = "ombrel.body_feed";

void delete_feed(PyObject* capsule) {
  delete static_cast<std::shared_ptr<BodyFeed>*>(PyCapsule_GetPointer(capsule, kFeedCapsule));
}

// The (kind, payload) pair the companion's reader takes: 0 and bytes, 1 and
// None at the end, 2 and the reason of a failure.
PyRef chunk_args(BodyChunk chunk) {
  PyRef payload;
  switch (chunk.kind) {
    case BodyChunk::Kind::data:
      payload = PyRef::checked(
          PyBytes_FromStringAndSize(chunk.bytes.data(), static_cast<Py_ssize_t>(chunk.bytes.size())));
      return PyRef::checked(Py_BuildValue("(iO)", 0, payload.get()));
    case BodyChunk::Kind::end:
      return PyRef::checked(Py_BuildValue("(iO)", 1, Py_None));
    case BodyChunk::Kind::failed:
      payload = text_to_py(chunk.bytes);
      return PyRef::checked(Py_BuildValue("(iO)", 2, payload.get()));
  }
  return PyRef::checked(Py_BuildValue("(iO)", 1, Py_None));
}

// want(deliver): asks the server for the body's next chunk; deliver(kind,
// payload) is called with it, on a server thread or at once.
PyRef want_impl(PyObject* capsule, PyObject* deliver) {
  void* pointer = PyCapsule_GetPointer(capsule, kFeedCapsule);
  if (pointer == nullptr) throw PyErrorAlreadySet{};
  const std::shared_ptr<BodyFeed> feed = *static_cast<std::shared_ptr<BodyFeed>*>(pointer);
  BodyFeed::Deliver on_chunk = [callback = AnyThreadRef(PyRef::borrow(deliver))](BodyChunk chunk) mutable {
    ThreadGil gil;
    PyRef owned = callback.take();
    try {
      PyRef args = chunk_args(std::move(chunk));
      PyRef done = PyRef::steal(PyObject_Call(owned.get(), args.get(), nullptr));
      if (!done) PyErr_WriteUnraisable(owned.get());
    } catch (const PyErrorAlreadySet&) {
      PyErr_WriteUnraisable(owned.get());
    }
  };
  // A known answer (the end, a failure) calls `deliver` on this thread,
  // which holds the interpreter lock already: ThreadGil takes it again.
  feed->want(std::move(on_chunk));
  return PyRef::borrow(Py_None);
}

const Signature kWant("want", {arg("deliver")}, "Asks for the request body's next chunk.");
PyMethodDef want_def = method_def<kWant, want_impl, Object>();

PyObject* reader_class() {
  static PyObject* found = nullptr;  // one reference, kept for the process
  if (found == nullptr) {
    PyRef module = PyRef::checked(PyImport_ImportModule("ombrel_framework.request_body"));
    found = PyRef::checked(PyObject_GetAttrString(module.get(), "RequestBodyStream")).release();
  }
  return found;
}

}  // namespace

PyRef body_stream_object(std::shared_ptr<BodyFeed> feed) {
  auto* held = new std::shared_ptr<BodyFeed>(std::move(feed));
  PyRef capsule = PyRef::steal(PyCapsule_New(held, kFeedCapsule, delete_feed));
  if (!capsule) {
    delete held;
    throw PyErrorAlreadySet{};
  }
  PyRef want = PyRef::checked(PyCFunction_New(&want_def, capsule.get()));
  return PyRef::checked(PyObject_CallOneArg(reader_class(), want.get()));
}

}  // namespace ombrel::py
