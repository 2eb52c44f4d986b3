#pragma once
// A Python callable as a background task: run on a task worker with the
// interpreter lock; an awaitable it returns runs to its end on the companion
// event loop while the task stays running and the worker goes free.

#include "bindings/toolkit/pyref.hpp"
#include "core/tasks/tasks.hpp"

namespace ombrel::py {

/// The task callback that calls `callable` with no arguments. An exception
/// from it (or from the awaitable it returned) is printed the way the
/// interpreter prints an uncaught one, recorded in sys.last_*, and ends the
/// task "failed"; cancelling the task cancels the awaitable.
tasks::TaskCallback python_task(PyRef callable);

/// Prints the exception that is set (a SystemError when none is) to
/// standard error through sys.excepthook, records it in sys.last_*, and
/// clears it. A SystemExit is printed too: a background task never ends
/// the process.
void print_uncaught_exception() noexcept;

}  // namespace ombrel::py
