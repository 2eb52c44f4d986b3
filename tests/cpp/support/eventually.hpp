#pragma once
// Bounded polling for tests of work done on other threads, so that a fault
// fails the test instead of hanging it.

#include <chrono>
#include <thread>

namespace ombrel::test_support {

/// True as soon as `condition` holds, false after 10 s.
template <class Condition>
bool eventually(Condition condition) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace ombrel::test_support
