#pragma once
// The interpreter lock on threads that Python did not start (the server's
// worker and blocking-pool threads), and references that may be dropped on
// such threads.
//
// A thread that enters Python keeps its thread state for its whole life:
// creating and destroying one per request would cost more than the request.
// The first `ThreadGil` on a thread makes the state and keeps one extra
// PyGILState count on it, given back when the thread ends.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bindings/toolkit/pyref.hpp"

namespace ombrel::py {

/// Whether the interpreter is shutting down.
bool interpreter_finalizing() noexcept;

/// Whether this thread holds the interpreter lock right now.
bool holds_interpreter_lock() noexcept;

/// Gives back one reference without ever waiting for the interpreter lock:
/// at once when this thread holds the lock, else handed to the next thread
/// that takes it (or to a thread of ours that takes it for them). During the
/// interpreter's shutdown the reference is left to the interpreter.
/// Destructors run on any thread, and a thread that waits for the lock while
/// the interpreter shuts down is ended with a forced unwind: from a
/// destructor (noexcept) that unwind would terminate the process.
void release_without_waiting(PyObject* object) noexcept;

/// Gives back the references that threads without the lock left waiting.
/// The caller holds the interpreter lock; every ThreadGil does this.
void release_waiting_references() noexcept;

// A thread that takes the interpreter lock while the interpreter is shutting
// down is ended by it with a forced unwind (pthread_exit). None of these is
// noexcept, so that unwind goes on to the thread's end; every catch-all on
// such a path calls rethrow_if_forced_unwind() first.

/// Holds the interpreter lock for its scope, on any thread, whether or not
/// the thread already holds it.
class ThreadGil {
 public:
  ThreadGil();
  /// Gives the lock back only when it was really taken: a thread ended while
  /// waiting for it leaves through here without it.
  ~ThreadGil() {
    if (PyGILState_Check()) PyGILState_Release(state_);
  }
  ThreadGil(const ThreadGil&) = delete;
  ThreadGil& operator=(const ThreadGil&) = delete;

 private:
  PyGILState_STATE state_;
};

/// Gives up the interpreter lock for its scope (the caller holds it).
class ReleasedGil {
 public:
  ReleasedGil() noexcept : saved_(PyEval_SaveThread()) {}
  ~ReleasedGil() noexcept(false) { PyEval_RestoreThread(saved_); }
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;

 private:
  PyThreadState* saved_;
};

/// A PyRef that can be destroyed on a thread that does not hold the
/// interpreter lock: the decrement never waits for the lock (see
/// release_without_waiting). Pending handler computations and tasks hold
/// these, since the server and the task runtime may drop them anywhere.
class AnyThreadRef {
 public:
  AnyThreadRef() noexcept = default;
  explicit AnyThreadRef(PyRef ref) noexcept : ref_(std::move(ref)) {}
  AnyThreadRef(AnyThreadRef&&) noexcept = default;
  AnyThreadRef& operator=(AnyThreadRef&& other) noexcept {
    AnyThreadRef(std::move(other)).swap(*this);
    return *this;
  }
  ~AnyThreadRef() { reset(); }

  /// The reference, taken back by a thread that holds the interpreter lock.
  PyRef take() noexcept { return std::move(ref_); }
  PyObject* get() const noexcept { return ref_.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(ref_); }
  void swap(AnyThreadRef& other) noexcept { ref_.swap(other.ref_); }
  void reset() noexcept;

 private:
  PyRef ref_;
};

}  // namespace ombrel::py
