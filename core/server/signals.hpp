#pragma once
// The process's SIGINT and SIGTERM hook, shared by every server and by the
// Python `App.listen` loop.
//
// One sigaction handler per signal (SA_SIGINFO | SA_RESTART | SA_ONSTACK).
// On each delivery it counts the signal, sets every registered flag, wakes
// every open SignalWakeup, and then calls the action that was installed
// before it when that action is a handler function. SIG_DFL and SIG_IGN are
// never imitated: once hooked, SIGTERM no longer ends the process by itself.
// The hook stays installed for the life of the process; hooking again is
// cheap and re-installs it (chaining to the newcomer) if someone replaced it.
//
// No Boost here: the Python bindings use this header directly.

#include <atomic>
#include <cstdint>
#include <system_error>

namespace ombrel::signals {

/// Installs the hook for `signo` (SIGINT or SIGTERM) unless it is in place.
std::error_code hook(int signo);

/// Hooks SIGINT and SIGTERM, then sets `*flag` to true on every delivery of
/// either until `unregister_flag`. The flag must outlive its registration.
std::error_code register_flag(std::atomic<bool>* flag);

/// After it returns the handler no longer touches `flag`.
void unregister_flag(std::atomic<bool>* flag) noexcept;

/// How many times `signo` (SIGINT or SIGTERM) reached the hook so far.
std::uint64_t deliveries(int signo) noexcept;

/// An eventfd that turns readable after each delivery of SIGINT or SIGTERM
/// while it is open, for asynchronous waiters (poll it, then `drain`).
class SignalWakeup {
 public:
  /// A new wakeup, or the system error that prevented it.
  static std::error_code open(SignalWakeup& out);

  SignalWakeup() = default;
  SignalWakeup(SignalWakeup&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SignalWakeup& operator=(SignalWakeup&& other) noexcept;
  SignalWakeup(const SignalWakeup&) = delete;
  SignalWakeup& operator=(const SignalWakeup&) = delete;
  ~SignalWakeup() { close(); }

  int fd() const noexcept { return fd_; }
  /// Resets the descriptor to not readable.
  void drain() const noexcept;
  void close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace ombrel::signals
