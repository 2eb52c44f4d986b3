#pragma once
// A value behind a mutex that stays broken after a failure inside.
//
// When a C++ exception leaves a critical section, the value may be half
// changed; rather than let later callers see it, the mutex is marked
// poisoned and every later lock() throws LockPoisoned ("<name> lock
// poisoned"), which the Python boundary reports as RuntimeError. Nothing
// repairs a poisoned mutex.
//
// No Python here: the guarded value is plain C++ and so is the work done
// under the lock.

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace ombrel::py {

struct LockPoisoned : std::runtime_error {
  explicit LockPoisoned(const std::string& name) : std::runtime_error(name + " lock poisoned") {}
};

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      // Unwinding through the critical section: the value cannot be trusted.
      if (std::uncaught_exceptions() > exceptions_on_entry_) owner_.poisoned_ = true;
      owner_.mutex_.unlock();
    }
    T& operator*() const noexcept { return owner_.value_; }
    T* operator->() const noexcept { return &owner_.value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex& owner) noexcept : owner_(owner), exceptions_on_entry_(std::uncaught_exceptions()) {}
    PoisonMutex& owner_;
    int exceptions_on_entry_;
  };

  template <class... Args>
  explicit PoisonMutex(std::string name, Args&&... args)
      : name_(std::move(name)), value_(std::forward<Args>(args)...) {}

  /// Locks, or throws LockPoisoned when an earlier holder failed.
  Guard lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      throw LockPoisoned(name_);
    }
    return Guard(*this);
  }

  /// Calls `visit(value)` under the lock when the lock is free and sound;
  /// whether it did. For callers that must not wait (the garbage collector).
  template <class Visit>
  bool try_visit(Visit&& visit) {
    std::unique_lock hold(mutex_, std::try_to_lock);
    if (!hold.owns_lock() || poisoned_) return false;
    std::forward<Visit>(visit)(value_);
    return true;
  }

  bool poisoned() const noexcept {
    std::lock_guard hold(mutex_);
    return poisoned_;
  }

 private:
  std::string name_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace ombrel::py
