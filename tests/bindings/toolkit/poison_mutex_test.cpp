/*
 * Checks that a PoisonMutex becomes poisoned when an exception escapes while a lock guard is held,
 * after which every lock() throws LockPoisoned naming the cell. An exception caught inside the
 * guarded scope leaves the mutex usable. So does one that is already unwinding when a destructor
 * takes the lock.
 */
#include "bindings/toolkit/poison_mutex.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace ombrel::py {
namespace {

TEST(PoisonMutex, AFailureInsideBreaksItForGood) {
  PoisonMutex<std::string> cell("settings", "a");
  {
    auto value = cell.lock();
    *value += "b";
  }
  EXPECT_EQ(*cell.lock(), "ab");
  EXPECT_FALSE(cell.poisoned());

  EXPECT_THROW(
      {
        auto value = cell.lock();
        value->clear();  // half done when the failure comes
        throw std::runtime_error("failed while holding the lock");
      },
      std::runtime_error);
  EXPECT_TRUE(cell.poisoned());
  // Two attempts show that the poison persists; it is not cleared after a single refusal.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      (void)cell.lock();
      ADD_FAILURE() << "a poisoned lock was taken";
    } catch (const LockPoisoned& e) {
      EXPECT_STREQ(e.what(), "settings lock poisoned");
    }
  }
}

TEST(PoisonMutex, AFailureHandledInsideLeavesItWhole) {
  PoisonMutex<int> cell("cache", 1);
  {
    auto value = cell.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
      *value = 2;
    }
  }
  EXPECT_FALSE(cell.poisoned());
  EXPECT_EQ(*cell.lock(), 2);
}

TEST(PoisonMutex, ALockTakenWhileAnotherFailureUnwindsIsNotBlamed) {
  // A destructor running during unwinding may use the lock; only a failure
  // that starts inside the critical section poisons it.
  PoisonMutex<int> cell("app", 0);
  struct UsesLockOnUnwind {
    PoisonMutex<int>& cell;
    // This lock is taken while an exception is in flight; it must neither poison the mutex nor
    // throw from a destructor.
    ~UsesLockOnUnwind() { *cell.lock() += 1; }
  };
  EXPECT_THROW(
      {
        UsesLockOnUnwind user{cell};
        throw std::runtime_error("elsewhere");
      },
      std::runtime_error);
  EXPECT_FALSE(cell.poisoned());
  EXPECT_EQ(*cell.lock(), 1);
}

}  // namespace
}  // namespace ombrel::py
