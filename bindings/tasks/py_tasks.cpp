/*
 * Exposes the core task registry to Python as module functions. Each Signature is paired with an
 * implementation that forwards to tasks:: and turns the result into a str, bool, None or
 * JSON-built object. method_def builds the fastcall table entry for the module's member table.
 * Both spawn functions share one path, which rejects a non-callable before anything reaches the
 * registry.
 */
#include "bindings/tasks/py_tasks.hpp"

#include <optional>
#include <string>

#include "bindings/convert/json.hpp"
#include "bindings/tasks/python_task.hpp"
#include "bindings/toolkit/args.hpp"
#include "core/tasks/tasks.hpp"

namespace ombrel::py {

namespace {

// The check runs first, so passing a call's result, as in tasks.spawn(work(arg)), fails at the
// call site with a hint. The value returned is the registry's task id as text.
PyRef spawn(std::optional<std::uint64_t> delay_ms, PyObject* callback) {
  if (!PyCallable_Check(callback)) {
    raise(PyExc_TypeError, "callback must be callable; use tasks.spawn(lambda: work(arg)) not tasks.spawn(work(arg))");
  }
  return text_to_py(tasks::spawn(delay_ms, python_task(PyRef::borrow(callback))));
}

PyRef task_spawn_impl(PyObject*, PyObject* callback) { return spawn(std::nullopt, callback); }
const Signature kTaskSpawn("task_spawn", {arg("callback")});

// delay_ms arrives through the U64 converter, so a negative or too-large int raises OverflowError
// before spawn is reached.
PyRef task_spawn_after_impl(PyObject*, unsigned long delay_ms, PyObject* callback) { return spawn(delay_ms, callback); }
const Signature kTaskSpawnAfter("task_spawn_after", {arg("delay_ms"), arg("callback")},
                                "Spawn a callable after `delay_ms` milliseconds. Returns task id.");

PyRef task_cancel_impl(PyObject*, std::string_view id) { return PyRef::checked(PyBool_FromLong(tasks::cancel(id))); }
const Signature kTaskCancel("task_cancel", {arg("id")}, "Cancel a background task by id.");

PyRef task_status_impl(PyObject*, std::string_view id) {
  const auto status = tasks::status(id);
  // An id the registry does not know gives None rather than raising.
  if (!status) return PyRef::borrow(Py_None);
  return text_to_py(tasks::status_name(*status));
}
const Signature kTaskStatus("task_status", {arg("id")}, "Return status string for a task id, or None if unknown.");

PyRef task_snapshot_impl(PyObject*) { return json_to_py(tasks::snapshot()); }
const Signature kTaskSnapshot("task_snapshot", {}, "JSON snapshot of tracked background tasks.");

PyRef task_reset_impl(PyObject*) {
  tasks::reset_for_tests();
  return PyRef::borrow(Py_None);
}
const Signature kTaskReset("task_reset", {}, "Reset the task registry (tests).");

}  // namespace

PyMethodDef task_spawn_def = method_def<kTaskSpawn, task_spawn_impl, Object>();
PyMethodDef task_spawn_after_def = method_def<kTaskSpawnAfter, task_spawn_after_impl, U64, Object>();
PyMethodDef task_cancel_def = method_def<kTaskCancel, task_cancel_impl, Str>();
PyMethodDef task_status_def = method_def<kTaskStatus, task_status_impl, Str>();
PyMethodDef task_snapshot_def = method_def<kTaskSnapshot, task_snapshot_impl>();
PyMethodDef task_reset_def = method_def<kTaskReset, task_reset_impl>();

}  // namespace ombrel::py
