/*
 * Exercises the process-wide signal hooks. hook() takes over SIGINT or SIGTERM and counts each
 * delivery in deliveries(). It forwards to the handler installed before it, unless that was the
 * default or ignore action. It also sets every atomic flag given to register_flag() and makes each
 * open SignalWakeup descriptor readable. Hooks and counters persist from one test to the next, so
 * the tests compare counts before and after a raise instead of checking absolute values.
 * std::raise does not return until the handler has run, so each check can follow the raise
 * directly.
 */
#include "core/server/signals.hpp"

#include <poll.h>

#include <csignal>

#include <gtest/gtest.h>

namespace ombrel::signals {
namespace {

// These are written from signal handlers, so they use volatile sig_atomic_t, one of the few object
// types a handler may store to.
volatile std::sig_atomic_t plain_calls = 0;
volatile std::sig_atomic_t info_calls = 0;
volatile std::sig_atomic_t info_signo = 0;

// Written as a read and a store instead of ++, which C++20 deprecates on volatile objects.
void plain_handler(int) { plain_calls = plain_calls + 1; }
void info_handler(int signo, siginfo_t*, void*) {
  info_calls = info_calls + 1;
  info_signo = signo;
}

// On failure, ASSERT_EQ inside a void helper ends only the helper, not the calling test. sa_flags
// stays zero, so the one-argument form is used; this form also carries SIG_DFL and SIG_IGN.
void install(int signo, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(signo, &action, nullptr), 0);
}

// SA_SIGINFO selects the three-argument sa_sigaction. Chaining must keep that form, and info_signo
// records the number it received.
void install_info(int signo) {
  struct sigaction action {};
  action.sa_sigaction = info_handler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(signo, &action, nullptr), 0);
}

// A zero timeout makes this a non-blocking check. poll returns 1 only when the single entry
// reports an event, here POLLIN.
bool readable(const SignalWakeup& wakeup) {
  pollfd entry{wakeup.fd(), POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1;
}

// SIGINT gets a one-argument handler and SIGTERM a siginfo handler before hooking. One raise of
// each must add exactly one to that signal's count and run the earlier handler exactly once.
TEST(Signals, ChainsToTheHandlerInstalledBefore) {
  install(SIGINT, plain_handler);
  install_info(SIGTERM);
  // hook returns an error code that converts to false on success.
  ASSERT_FALSE(hook(SIGINT));
  ASSERT_FALSE(hook(SIGTERM));
  const int plain_before = plain_calls;
  const int info_before = info_calls;
  const std::uint64_t interrupts = deliveries(SIGINT);
  const std::uint64_t terminates = deliveries(SIGTERM);

  std::raise(SIGINT);
  std::raise(SIGTERM);

  EXPECT_EQ(plain_calls, plain_before + 1);
  EXPECT_EQ(info_calls, info_before + 1);
  EXPECT_EQ(info_signo, SIGTERM);
  EXPECT_EQ(deliveries(SIGINT), interrupts + 1);
  EXPECT_EQ(deliveries(SIGTERM), terminates + 1);
}

TEST(Signals, DefaultAndIgnoredActionsAreNotImitated) {
  // With SIG_DFL chained, a delivered SIGTERM would end this test process.
  install(SIGTERM, SIG_DFL);
  // Only SIGTERM's count is checked. The SIGINT raise just has to come back without ending the
  // process.
  install(SIGINT, SIG_IGN);
  ASSERT_FALSE(hook(SIGTERM));
  ASSERT_FALSE(hook(SIGINT));
  const std::uint64_t terminates = deliveries(SIGTERM);
  std::raise(SIGTERM);
  std::raise(SIGINT);
  EXPECT_EQ(deliveries(SIGTERM), terminates + 1);
}

// A plain sigaction replaces the first hook. Hooking again must put the hook back in front and
// chain to the replacement, so one raise counts once and calls plain_handler once.
TEST(Signals, HookingAgainTakesOverFromANewcomerAndChainsToIt) {
  ASSERT_FALSE(hook(SIGINT));
  install(SIGINT, plain_handler);  // someone replaced the hook
  ASSERT_FALSE(hook(SIGINT));
  const int plain_before = plain_calls;
  const std::uint64_t interrupts = deliveries(SIGINT);
  std::raise(SIGINT);
  EXPECT_EQ(deliveries(SIGINT), interrupts + 1);
  EXPECT_EQ(plain_calls, plain_before + 1);

  ASSERT_FALSE(hook(SIGINT));  // already in place: the chain stays as it is
  std::raise(SIGINT);
  // plain_handler still runs once per raise, neither dropped nor doubled by the repeated hook.
  EXPECT_EQ(plain_calls, plain_before + 2);
}

// Raising SIGTERM sets both registered flags. Both are then cleared, so after
// unregister_flag(&first) a raise shows that only second is set again.
TEST(Signals, FlagsAreSetUntilUnregistered) {
  install(SIGTERM, SIG_DFL);
  std::atomic<bool> first{false};
  std::atomic<bool> second{false};
  ASSERT_FALSE(register_flag(&first));
  ASSERT_FALSE(register_flag(&second));
  std::raise(SIGTERM);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);

  unregister_flag(&first);
  first = false;
  second = false;
  std::raise(SIGINT);
  EXPECT_FALSE(first);
  EXPECT_TRUE(second);
  // The flags are locals, so the remaining one is unregistered before the test returns and no
  // handler writes to a destroyed object.
  unregister_flag(&second);
}

TEST(Signals, WakeupsTurnReadableOnDeliveryAndDrain) {
  SignalWakeup wakeup;
  // open fills the passed wakeup in place and returns a false error code on success.
  ASSERT_FALSE(SignalWakeup::open(wakeup));
  ASSERT_FALSE(hook(SIGTERM));
  EXPECT_FALSE(readable(wakeup));
  std::raise(SIGTERM);
  EXPECT_TRUE(readable(wakeup));
  wakeup.drain();
  EXPECT_FALSE(readable(wakeup));

  // Moving hands over the descriptor and leaves -1 in the source, yet a later raise still makes
  // the moved-to descriptor readable.
  SignalWakeup moved = std::move(wakeup);
  EXPECT_EQ(wakeup.fd(), -1);
  std::raise(SIGTERM);
  EXPECT_TRUE(readable(moved));
}

// A signal other than SIGINT or SIGTERM is refused with invalid_argument, and its delivery count
// stays zero.
TEST(Signals, OnlyInterruptAndTerminateCanBeHooked) {
  EXPECT_EQ(hook(SIGUSR1), std::make_error_code(std::errc::invalid_argument));
  EXPECT_EQ(deliveries(SIGUSR1), 0u);
}

}  // namespace
}  // namespace ombrel::signals
