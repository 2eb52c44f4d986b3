#include "core/server/server_run.hpp"

#include <dlfcn.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include <gtest/gtest.h>

// This binary replaces sigaction() so that a SIGTERM can be delivered at the
// one moment that matters: right after the server's hook for it went in,
// before the server's signal wait is fully set up.
namespace {
std::atomic<bool> raise_after_hooking_sigterm{false};
}

extern "C" int sigaction(int signo, const struct sigaction* action, struct sigaction* previous) noexcept {
  using Real = int (*)(int, const struct sigaction*, struct sigaction*);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "sigaction"));
  const int result = real(signo, action, previous);
  if (result == 0 && action != nullptr && signo == SIGTERM && raise_after_hooking_sigterm.exchange(false)) {
    std::raise(SIGTERM);
  }
  return result;
}

namespace ombrel {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownSignal, ASigtermWhileTheWaitIsSetUpStopsTheServer) {
  std::fflush(stderr);
  raise_after_hooking_sigterm = true;
  auto started = ServerRun::start(App{}, "127.0.0.1", 0, RunOptions{.worker_threads = 1});
  auto& run = *std::get<std::unique_ptr<ServerRun>>(started);
  ASSERT_TRUE(run.wait_finished(10s)) << "the SIGTERM was taken as already seen";
  EXPECT_FALSE(raise_after_hooking_sigterm);
  EXPECT_EQ(run.outcome()->kind, ServerOutcome::Kind::success);
}

}  // namespace
}  // namespace ombrel
