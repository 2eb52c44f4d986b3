#pragma once
// A value behind a lock that a failure inside a writer's critical section
// leaves broken for good.
//
// The core reports failures as values, so a broken lock does not throw here:
// `write()` and `read()` hand back a guard that tests false when the lock is
// broken, and each caller answers the way its interface says (an error
// message, a default, or nothing). A writer guard left by an exception marks
// the lock broken, since the value may be half changed; nothing repairs it.

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace ombrel {

template <class T, class Mutex = std::mutex>
class PoisonLock {
 public:
  /// Exclusive access; tests false (holding nothing) when the lock is broken.
  class WriteGuard {
   public:
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_on_entry_) owner_->poisoned_.store(true, std::memory_order_relaxed);
      owner_->mutex_.unlock();
    }
    explicit operator bool() const noexcept { return owner_ != nullptr; }
    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class PoisonLock;
    explicit WriteGuard(PoisonLock* owner) noexcept : owner_(owner), exceptions_on_entry_(std::uncaught_exceptions()) {}
    PoisonLock* owner_;
    int exceptions_on_entry_;
  };

  /// Shared access (for a shared mutex); a failure while reading changes
  /// nothing, so it does not break the lock.
  class ReadGuard {
   public:
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() {
      if (owner_ != nullptr) owner_->mutex_.unlock_shared();
    }
    explicit operator bool() const noexcept { return owner_ != nullptr; }
    const T& operator*() const noexcept { return owner_->value_; }
    const T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class PoisonLock;
    explicit ReadGuard(PoisonLock* owner) noexcept : owner_(owner) {}
    PoisonLock* owner_;
  };

  template <class... Args>
  explicit PoisonLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  WriteGuard write() {
    mutex_.lock();
    if (poisoned_.load(std::memory_order_relaxed)) {
      mutex_.unlock();
      return WriteGuard(nullptr);
    }
    return WriteGuard(this);
  }

  ReadGuard read() requires requires(Mutex& m) { m.lock_shared(); }
  {
    mutex_.lock_shared();
    if (poisoned_.load(std::memory_order_relaxed)) {
      mutex_.unlock_shared();
      return ReadGuard(nullptr);
    }
    return ReadGuard(this);
  }

  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }

 private:
  Mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace ombrel
