#include "core/server/signals.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ombrel::signals {

namespace {

// Everything the handler reads is a lock-free atomic: it may run on any
// thread, at any moment, including while the tables are being changed.
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);

constexpr int kSlots = 64;

// Descriptor + 1 per slot, so that the zero-initialised table is all free.
std::atomic<int> wakeup_slots[kSlots];
std::atomic<std::atomic<bool>*> flag_slots[kSlots];
// How many handler runs are between their first and last table read. A slot
// is reused (or its descriptor closed) only once this has been seen at zero
// after the slot was cleared.
std::atomic<int> handlers_running{0};

std::atomic<std::uint64_t> delivery_counts[2];
std::atomic<const struct sigaction*> previous_actions[2];

std::mutex hook_mutex;
// Every action ever saved stays alive: a handler that already loaded an older
// one may still be calling it.
std::vector<std::unique_ptr<struct sigaction>>& saved_actions() {
  static auto* saved = new std::vector<std::unique_ptr<struct sigaction>>();
  return *saved;
}

int slot_of(int signo) noexcept {
  if (signo == SIGINT) return 0;
  if (signo == SIGTERM) return 1;
  return -1;
}

void wait_for_running_handlers() noexcept {
  while (handlers_running.load() != 0) std::this_thread::yield();
}

void call_previous(const struct sigaction* previous, int signo, siginfo_t* info, void* context) {
  if (previous == nullptr) return;
  if (previous->sa_handler == SIG_DFL || previous->sa_handler == SIG_IGN) return;
  if (previous->sa_flags & SA_SIGINFO) {
    previous->sa_sigaction(signo, info, context);
  } else {
    previous->sa_handler(signo);
  }
}

extern "C" void on_shutdown_signal(int signo, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const int slot = slot_of(signo);
  handlers_running.fetch_add(1);
  delivery_counts[slot].fetch_add(1);
  for (auto& flag_slot : flag_slots) {
    if (std::atomic<bool>* flag = flag_slot.load()) flag->store(true);
  }
  for (auto& wakeup_slot : wakeup_slots) {
    if (const int stored = wakeup_slot.load()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = ::write(stored - 1, &one, sizeof one);
    }
  }
  const struct sigaction* previous = previous_actions[slot].load();
  handlers_running.fetch_sub(1);
  errno = saved_errno;
  call_previous(previous, signo, info, context);
  errno = saved_errno;
}

bool is_ours(const struct sigaction& action) noexcept {
  return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == on_shutdown_signal;
}

template <class T>
bool claim_slot(std::atomic<T>* slots, T value) noexcept {
  for (int i = 0; i < kSlots; ++i) {
    T expected{};
    if (slots[i].compare_exchange_strong(expected, value)) return true;
  }
  return false;
}

template <class T>
void release_slot(std::atomic<T>* slots, T value) noexcept {
  for (int i = 0; i < kSlots; ++i) {
    T expected = value;
    if (slots[i].compare_exchange_strong(expected, T{})) break;
  }
  wait_for_running_handlers();
}

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::error_code hook(int signo) {
  const int slot = slot_of(signo);
  if (slot < 0) return std::make_error_code(std::errc::invalid_argument);
  std::lock_guard lock(hook_mutex);
  struct sigaction current {};
  if (::sigaction(signo, nullptr, &current) != 0) return last_error();
  if (is_ours(current)) return {};

  auto saved = std::make_unique<struct sigaction>(current);
  previous_actions[slot].store(saved.get());
  saved_actions().push_back(std::move(saved));

  struct sigaction ours {};
  ours.sa_sigaction = on_shutdown_signal;
  sigemptyset(&ours.sa_mask);
  ours.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  if (::sigaction(signo, &ours, nullptr) != 0) return last_error();
  return {};
}

std::error_code register_flag(std::atomic<bool>* flag) {
  if (auto error = hook(SIGINT)) return error;
  if (auto error = hook(SIGTERM)) return error;
  if (!claim_slot(flag_slots, flag)) return std::make_error_code(std::errc::resource_unavailable_try_again);
  return {};
}

void unregister_flag(std::atomic<bool>* flag) noexcept { release_slot(flag_slots, flag); }

std::uint64_t deliveries(int signo) noexcept {
  const int slot = slot_of(signo);
  return slot < 0 ? 0 : delivery_counts[slot].load();
}

std::error_code SignalWakeup::open(SignalWakeup& out) {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return last_error();
  if (!claim_slot(wakeup_slots, fd + 1)) {
    ::close(fd);
    return std::make_error_code(std::errc::resource_unavailable_try_again);
  }
  out.close();
  out.fd_ = fd;
  return {};
}

SignalWakeup& SignalWakeup::operator=(SignalWakeup&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void SignalWakeup::drain() const noexcept {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(fd_, &count, sizeof count);
}

void SignalWakeup::close() noexcept {
  if (fd_ < 0) return;
  // Out of the table first, so no handler writes to a descriptor number that
  // might already belong to someone else.
  release_slot(wakeup_slots, fd_ + 1);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace ombrel::signals
