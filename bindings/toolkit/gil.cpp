#include "bindings/toolkit/gil.hpp"

namespace ombrel::py {

// Public from 3.13 on; before that the interpreter offers only its private
// spelling of the same test.
bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

namespace {

// Keeps one PyGILState count on a foreign thread so its thread state lives
// until the thread ends, instead of being made and deleted on every entry.
struct KeptThreadState {
  bool kept = false;

  void keep() noexcept {
    if (kept) return;
    kept = true;
    // One more count than the caller's own: PyGILState_Release of the
    // caller's scope then leaves the state in place.
    (void)PyGILState_Ensure();
  }

  ~KeptThreadState() {
    if (!kept || !Py_IsInitialized() || interpreter_finalizing()) return;  // the state dies with the interpreter
    (void)PyGILState_Ensure();                                             // count 2, lock taken
    PyGILState_Release(PyGILState_LOCKED);                                 // count 1, lock kept
    PyGILState_Release(PyGILState_UNLOCKED);  // count 0: state cleared and deleted, lock released
  }
};

thread_local KeptThreadState kept_state;

}  // namespace

ThreadGil::ThreadGil() {
  // A thread Python does not know gets its new state kept for next time.
  const bool foreign = !kept_state.kept && PyGILState_GetThisThreadState() == nullptr;
  state_ = PyGILState_Ensure();
  if (foreign) kept_state.keep();
}

void AnyThreadRef::reset() noexcept {
  if (!ref_) return;
  // No PyGILState_Check() shortcut: once a subinterpreter has existed it
  // answers yes on every thread, and the reference would be dropped without
  // the lock. PyGILState_Ensure is cheap on a thread that holds it already.
  if (!Py_IsInitialized() || interpreter_finalizing()) {
    (void)ref_.release();  // the interpreter is going away: leave it to the interpreter
    return;
  }
  ThreadGil gil;
  ref_ = PyRef();
}

}  // namespace ombrel::py
