#include "bindings/toolkit/gil.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

bool holds_interpreter_lock() noexcept {
  // The thread state that holds the lock is this thread's own. Not
  // PyGILState_Check(): once a subinterpreter has existed it answers yes on
  // every thread.
#if PY_VERSION_HEX >= 0x030D0000
  PyThreadState* const current = PyThreadState_GetUnchecked();
#else
  PyThreadState* const current = _PyThreadState_UncheckedGet();
#endif
  return current != nullptr && current == PyGILState_GetThisThreadState();
}

namespace {

// References given back by threads that did not hold the interpreter lock.
// The mutex is never held while waiting for the interpreter lock nor while
// Python code runs, so holding the interpreter lock while taking it is safe.
// They are given back by the next ThreadGil, or else by a thread of their
// own ("ombrel-release"), woken when the first one waits. (Not the main
// thread's pending calls: while it sits in `listen` it never runs them, and
// a pending call left waiting sends every other Python thread through the
// interpreter's slow path at each check.)
struct LaterReleases {
  std::mutex mutex;
  std::condition_variable waiting_work;
  std::vector<PyObject*> objects;
  bool releaser_started = false;
  std::atomic<bool> waiting{false};
};

LaterReleases& later_releases() {
  static auto* const instance = new LaterReleases();  // never destroyed: used by threads that outlive statics
  return *instance;
}

// Gives the references back with the interpreter lock taken in a plain
// function: a thread the interpreter ends at exit while it waits for the
// lock unwinds through no destructor.
void release_in_background() {
  ::pthread_setname_np(::pthread_self(), "ombrel-release");
  LaterReleases& later = later_releases();
  for (;;) {
    {
      std::unique_lock lock(later.mutex);
      later.waiting_work.wait(lock, [&] { return !later.objects.empty(); });
    }
    if (!Py_IsInitialized() || interpreter_finalizing()) return;
    ThreadGil gil;  // gives them back as it takes the lock
  }
}

}  // namespace

void release_waiting_references() noexcept {
  LaterReleases& later = later_releases();
  if (!later.waiting.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(later.mutex);
    objects.swap(later.objects);
    later.waiting.store(false, std::memory_order_relaxed);
  }
  // A destructor run here may give back more; those go straight through,
  // since this thread holds the lock.
  for (PyObject* object : objects) Py_DECREF(object);
}

void release_without_waiting(PyObject* object) noexcept {
  if (object == nullptr) return;
  if (!Py_IsInitialized() || interpreter_finalizing()) return;  // the interpreter is going away: leave it to it
  if (holds_interpreter_lock()) {
    Py_DECREF(object);
    return;
  }
  LaterReleases& later = later_releases();
  try {
    std::lock_guard lock(later.mutex);
    later.objects.push_back(object);
    later.waiting.store(true, std::memory_order_release);
    if (!later.releaser_started) {
      std::thread(release_in_background).detach();
      later.releaser_started = true;
    }
  } catch (...) {
    return;  // out of memory or threads: the object is kept alive, which is the safe side
  }
  later.waiting_work.notify_one();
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
  release_waiting_references();
}

void AnyThreadRef::reset() noexcept { release_without_waiting(ref_.release()); }

}  // namespace ombrel::py
