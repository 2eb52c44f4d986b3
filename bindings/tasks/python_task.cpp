#include "bindings/tasks/python_task.hpp"

#include <memory>
#include <utility>

#include "bindings/toolkit/args.hpp"
#include "bindings/toolkit/awaitable.hpp"
#include "bindings/toolkit/gil.hpp"
#include "bindings/toolkit/guard.hpp"
#include "core/base/forced_unwind.hpp"

namespace ombrel::py {

namespace {

// Thrown to the task body once the failure has been printed.
struct TaskCallableFailed {};

// Worker threads outlive the interpreter; after it is gone they leave
// Python alone.
bool interpreter_running() noexcept { return Py_IsInitialized() && !interpreter_finalizing(); }

// --- the awaitable's end ----------------------------------------------------
// The future from async_runtime.submit gets a done-callback, a function whose
// self is a capsule owning the task's DeferredTask: when the awaitable ends
// on the event loop, the callback ends the task by its outcome. Nothing
// waits on a thread meanwhile. A capsule dropped without the callback having
// run (the future was never completed) ends the task "failed".

const char* const kDeferredCapsule = "ombrel_framework._ombrel.deferred_task";

void destroy_deferred(PyObject* capsule) noexcept {
  delete static_cast<tasks::DeferredTask*>(PyCapsule_GetPointer(capsule, kDeferredCapsule));
}

// Whether the done future succeeded; a failure it carries is printed.
bool future_succeeded(PyObject* future) {
  PyRef cancelled = PyRef::checked(PyObject_CallMethod(future, "cancelled", nullptr));
  if (check(PyObject_IsTrue(cancelled.get())) != 0) return false;  // by task_cancel, or the loop stopping
  PyRef exception = PyRef::checked(PyObject_CallMethod(future, "exception", nullptr));
  if (exception.get() == Py_None) return true;
  restore_raised_exception(std::move(exception));
  print_uncaught_exception();
  return false;
}

PyRef future_done_impl(PyObject* capsule, PyObject* future) {
  auto* deferred = static_cast<tasks::DeferredTask*>(PyCapsule_GetPointer(capsule, kDeferredCapsule));
  if (deferred == nullptr) throw PyErrorAlreadySet{};
  bool succeeded = false;
  try {
    succeeded = future_succeeded(future);
  } catch (...) {
    rethrow_if_forced_unwind();  // the thread is being ended (interpreter exit): let it end
    deferred->finish(false);
    throw;
  }
  deferred->finish(succeeded);
  return PyRef::borrow(Py_None);
}

const Signature kFutureDone("task_future_done", {arg("future")});
PyMethodDef future_done_def = method_def<kFutureDone, future_done_impl, Object>();

// Cancels the future on a task worker (never under a task lock).
void cancel_future(AnyThreadRef& future) {
  if (!interpreter_running()) return;
  ThreadGil gil;
  PyRef owned = future.take();
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(owned.get(), "cancel", nullptr));
  if (!cancelled) print_uncaught_exception();
}

void run_awaitable(PyRef awaitable, tasks::TaskControl& control) {
  PyRef runtime = PyRef::checked(PyImport_ImportModule("ombrel_framework.async_runtime"));
  PyRef future = PyRef::checked(PyObject_CallMethod(runtime.get(), "submit", "O", awaitable.get()));
  awaitable = PyRef();
  auto deferred = std::make_unique<tasks::DeferredTask>(
      control.defer([hold = AnyThreadRef(future.copy())]() mutable { cancel_future(hold); }));
  PyRef capsule = PyRef::checked(PyCapsule_New(deferred.get(), kDeferredCapsule, destroy_deferred));
  (void)deferred.release();  // the capsule owns it now
  PyRef on_done = PyRef::checked(PyCMethod_New(&future_done_def, capsule.get(), nullptr, nullptr));
  PyRef added = PyRef::checked(PyObject_CallMethod(future.get(), "add_done_callback", "O", on_done.get()));
}

class PythonTask {
 public:
  explicit PythonTask(PyRef callable) noexcept : callable_(std::move(callable)) {}

  void operator()(tasks::TaskControl& control) {
    if (!interpreter_running()) return;
    ThreadGil gil;
    PyRef callable = callable_.take();  // dropped below, with the lock held
    try {
      PyRef result = PyRef::checked(PyObject_CallNoArgs(callable.get()));
      if (is_awaitable(result.get())) run_awaitable(std::move(result), control);
    } catch (...) {
      rethrow_if_forced_unwind();  // the thread is being ended (interpreter exit): let it end
      set_error_from_current_exception();
      print_uncaught_exception();
      throw TaskCallableFailed{};
    }
  }

 private:
  AnyThreadRef callable_;  // dropped with the lock taken if the task never runs
};

void set_last_exception(PyObject* exception) {
  PyRef type = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exception)));
  PyRef traceback = PyRef::steal(PyException_GetTraceback(exception));
  if (PySys_SetObject("last_type", type.get()) < 0 || PySys_SetObject("last_value", exception) < 0 ||
      PySys_SetObject("last_traceback", traceback ? traceback.get() : Py_None) < 0) {
    PyErr_Clear();
  }
}

}  // namespace

tasks::TaskCallback python_task(PyRef callable) { return PythonTask(std::move(callable)); }

void print_uncaught_exception() noexcept {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  if (!PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyErr_PrintEx(1);
    return;
  }
  // PyErr_PrintEx would end the process on SystemExit.
  PyRef exception = take_raised_exception();
  set_last_exception(exception.get());
  PyRef type = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())));
  PyRef traceback = PyRef::steal(PyException_GetTraceback(exception.get()));
  PyErr_Display(type.get(), exception.get(), traceback ? traceback.get() : Py_None);
  PyErr_Clear();
}

}  // namespace ombrel::py
