#pragma once
// The module's task functions: task_spawn, task_spawn_after, task_cancel,
// task_status, task_snapshot, task_reset.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace ombrel::py {

extern PyMethodDef task_spawn_def;
extern PyMethodDef task_spawn_after_def;
extern PyMethodDef task_cancel_def;
extern PyMethodDef task_status_def;
extern PyMethodDef task_snapshot_def;
extern PyMethodDef task_reset_def;

}  // namespace ombrel::py
