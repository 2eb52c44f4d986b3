/*
 * Tests the task registry. spawn_inner queues a callback with an optional delay in milliseconds
 * and returns an id of the form "task-N". status gives pending, running, done, failed or
 * cancelled, or nullopt for an unknown id. snapshot reports counts and one row per task as JSON,
 * and reset_for_tests empties the registry around each test. Gate holds a callback inside its run
 * so the running state can be observed, and eventually bounds every wait on worker threads.
 * Deferred covers spawn with TaskControl::defer, where the task stays running after its callback
 * returns.
 */
#include "core/tasks/tasks.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cpp/support/eventually.hpp"

namespace ombrel::tasks {
namespace {

using namespace std::chrono_literals;

using test_support::eventually;

// Polls status until it equals `wanted` or the ten-second bound passes.
bool ends_as(const std::string& id, TaskStatus wanted) {
  return eventually([&] { return status(id) == wanted; });
}

// Skips the five-character "task-" prefix and parses the counter after it.
std::uint64_t id_number(const std::string& id) { return std::stoull(id.substr(5)); }

// A callback that blocks until the test opens the gate.
struct Gate {
  std::promise<void> opened;
  // The future is shared so the Gate and each callback can hold a copy and wait on it.
  std::shared_future<void> wait = opened.get_future().share();
  std::atomic<bool> entered{false};

  UniqueFunction<void()> callback() {
    // The callback keeps its own share of the future: it may still be
    // returning from the wait when the test ends.
    return [this, wait = wait] {
      // Set before blocking, so the test knows the callback is already inside its run.
      entered = true;
      wait.wait();
    };
  }
  // A promise can be set only once, so each Gate opens once.
  void open() { opened.set_value(); }
};

class Tasks : public ::testing::Test {
 protected:
  // Resetting on both sides means each test starts and ends with an empty registry.
  void SetUp() override { reset_for_tests(); }
  void TearDown() override { reset_for_tests(); }
};

// Reset forgets existing tasks, so first becomes unknown, but the id counter goes on: next is
// first + 1.
TEST_F(Tasks, IdsCountFromOneAndContinueAfterReset) {
  const std::string first = spawn_inner(std::nullopt, [] {});
  EXPECT_EQ(first.rfind("task-", 0), 0u);
  reset_for_tests();
  const std::string next = spawn_inner(std::nullopt, [] {});
  EXPECT_EQ(id_number(next), id_number(first) + 1);
  EXPECT_EQ(status(first), std::nullopt);
  EXPECT_TRUE(ends_as(next, TaskStatus::done));
}

// Cancelling an unknown or malformed id returns false, and the empty snapshot has this exact form.
TEST_F(Tasks, UnknownIdsAndAnEmptyRegistry) {
  EXPECT_EQ(status("task-0"), std::nullopt);
  EXPECT_FALSE(cancel("task-0"));
  EXPECT_FALSE(cancel("nonsense"));
  EXPECT_EQ(write_json(snapshot()), R"({"active_count":0,"task_count":0,"tasks":[]})");
}

// An exception from the callback marks the task failed and leaves the workers able to run later
// tasks.
TEST_F(Tasks, AFailureEndsFailedAndTheNextTaskStillRuns) {
  const std::string failing = spawn_inner(std::nullopt, [] { throw std::runtime_error("boom"); });
  EXPECT_TRUE(ends_as(failing, TaskStatus::failed));
  std::atomic<bool> ran{false};
  const std::string next = spawn_inner(std::nullopt, [&] { ran = true; });
  EXPECT_TRUE(ends_as(next, TaskStatus::done));
  EXPECT_TRUE(ran);
}

TEST_F(Tasks, ARunningTaskReadsRunningThenDone) {
  Gate gate;
  const std::string id = spawn_inner(std::nullopt, gate.callback());
  ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));
  EXPECT_EQ(status(id), TaskStatus::running);
  gate.open();
  EXPECT_TRUE(ends_as(id, TaskStatus::done));
}

// A 60-second delay never passes during the test, so the task is still pending when it is
// cancelled, and the cancel takes effect at once.
TEST_F(Tasks, CancelBeforeTheDelayEndsNeverRunsTheCallback) {
  // The token is shared with the callback: its count falls back to one when
  // the callback is destroyed, which happens on the aborted timer's wakeup.
  auto token = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  const std::string id = spawn_inner(60'000, [token, &ran] { ran = true; });
  EXPECT_EQ(status(id), TaskStatus::pending);
  EXPECT_TRUE(cancel(id));
  EXPECT_EQ(status(id), TaskStatus::cancelled);
  EXPECT_TRUE(eventually([&] { return token.use_count() == 1; }));
  EXPECT_FALSE(ran);
  // Cancelling an ended task still returns true.
  EXPECT_TRUE(cancel(id));  // an ended task: true, unchanged
  EXPECT_EQ(status(id), TaskStatus::cancelled);
}

// A task that is already done stays done when cancelled.
TEST_F(Tasks, EndedTasksStayAsTheyEnded) {
  const std::string done = spawn_inner(std::nullopt, [] {});
  ASSERT_TRUE(ends_as(done, TaskStatus::done));
  EXPECT_TRUE(cancel(done));
  EXPECT_EQ(status(done), TaskStatus::done);

  // Cancelled while running: the callback goes on to its end, the task stays cancelled.
  Gate gate;
  const std::string running = spawn_inner(std::nullopt, gate.callback());
  ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));
  EXPECT_TRUE(cancel(running));
  gate.open();
  const std::string after = spawn_inner(std::nullopt, [] {});
  ASSERT_TRUE(ends_as(after, TaskStatus::done));
  // Although the gate was opened and the callback returned, the task still reads cancelled, not
  // done.
  EXPECT_EQ(status(running), TaskStatus::cancelled);
}

// Two tasks done, one held running and three pending with distinct delays; the snapshot is taken
// before the gate opens, so these states are fixed. active_count 4 counts the running task and the
// pending ones.
TEST_F(Tasks, SnapshotCountsAndOrdersByCreation) {
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    ids.push_back(spawn_inner(std::nullopt, [] {}));
    ASSERT_TRUE(ends_as(ids.back(), TaskStatus::done));
  }
  Gate gate;
  ids.push_back(spawn_inner(std::nullopt, gate.callback()));
  ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));
  for (int i = 0; i < 3; ++i) ids.push_back(spawn_inner(60'000 + i, [] {}));

  const Json shot = snapshot();
  gate.open();
  EXPECT_EQ(shot["task_count"], 6);
  EXPECT_EQ(shot["active_count"], 4);
  ASSERT_EQ(shot["tasks"].size(), 6u);
  const char* statuses[] = {"done", "done", "running", "pending", "pending", "pending"};
  for (std::size_t i = 0; i < 6; ++i) {
    const Json& task = shot["tasks"][i];
    EXPECT_EQ(task["id"], ids[i]);
    EXPECT_EQ(task["status"], statuses[i]);
    EXPECT_TRUE(task["created_at_ms"].is_number_unsigned());
  }
  // A task spawned without a delay shows delay_ms as null.
  EXPECT_TRUE(shot["tasks"][0]["delay_ms"].is_null());
  EXPECT_EQ(shot["tasks"][3]["delay_ms"], 60'000);
}

// A zero delay is stored and shown as 0, which tells it apart from having no delay.
TEST_F(Tasks, ADelayOfZeroIsShownAndRuns) {
  const std::string id = spawn_inner(0, [] {});
  EXPECT_TRUE(ends_as(id, TaskStatus::done));
  EXPECT_EQ(snapshot()["tasks"][0]["delay_ms"], 0);
}

// After 101 ended tasks, the oldest is dropped while the second is kept; task_count 101 is 100
// ended tasks plus one active.
TEST_F(Tasks, OnlyTheNewestHundredEndedTasksAreKept) {
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(spawn_inner(std::nullopt, [] {}));
  for (const auto& id : ids) ASSERT_TRUE(ends_as(id, TaskStatus::done));
  // The 101st may end before its own spawn prunes, so the first can go at
  // once: only the states the test can count on are checked.
  ids.push_back(spawn_inner(std::nullopt, [] {}));
  ASSERT_TRUE(ends_as(ids.back(), TaskStatus::done));
  Gate gate;
  const std::string active = spawn_inner(std::nullopt, gate.callback());
  const Json shot = snapshot();
  gate.open();
  EXPECT_EQ(shot["task_count"], 101);  // 100 ended, 1 active
  EXPECT_EQ(status(ids.front()), std::nullopt);
  EXPECT_EQ(status(ids[1]), TaskStatus::done);
  EXPECT_TRUE(ends_as(active, TaskStatus::done));
}

// Reset drops a pending task and destroys its callback without running it; the token count shows
// that destruction.
TEST_F(Tasks, ResetAbortsTasksNotStarted) {
  auto token = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  const std::string id = spawn_inner(60'000, [token, &ran] { ran = true; });
  reset_for_tests();
  EXPECT_EQ(status(id), std::nullopt);
  EXPECT_TRUE(eventually([&] { return token.use_count() == 1; }));
  EXPECT_FALSE(ran);
}

// A callback that defers its end keeps the task running, with no worker
// held, until the DeferredTask ends it.
class Deferred : public Tasks {
 protected:
  // The callback stores its DeferredTask in slot, and the cancel hook counts into cancels. Waiting
  // on ready makes sure slot is filled before the id is returned.
  std::string spawn_deferred(std::optional<DeferredTask>& slot, std::atomic<int>& cancels) {
    auto deferred = std::make_shared<std::promise<void>>();
    auto ready = deferred->get_future();
    const std::string id = spawn(std::nullopt, [&slot, &cancels, deferred](TaskControl& control) {
      slot.emplace(control.defer([&cancels] { ++cancels; }));
      deferred->set_value();
    });
    ready.wait();
    return id;
  }
};

// finish(true) ends the task as done, finish(false) as failed, and destroying the DeferredTask
// without finishing also ends it as failed. None of the three runs the cancel hook.
TEST_F(Deferred, EndsByItsOutcome) {
  struct Case {
    const char* name;
    void (*end)(std::optional<DeferredTask>&);
    TaskStatus wanted;
  };
  const Case cases[] = {
      {"finished", [](std::optional<DeferredTask>& d) { d->finish(true); }, TaskStatus::done},
      {"failed", [](std::optional<DeferredTask>& d) { d->finish(false); }, TaskStatus::failed},
      {"dropped", [](std::optional<DeferredTask>& d) { d.reset(); }, TaskStatus::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<DeferredTask> slot;
    std::atomic<int> cancels{0};
    const std::string id = spawn_deferred(slot, cancels);
    // Both workers are free while it waits.
    const std::string other = spawn_inner(std::nullopt, [] {});
    const std::string third = spawn_inner(std::nullopt, [] {});
    ASSERT_TRUE(ends_as(other, TaskStatus::done));
    ASSERT_TRUE(ends_as(third, TaskStatus::done));
    EXPECT_EQ(status(id), TaskStatus::running);
    c.end(slot);
    EXPECT_EQ(status(id), c.wanted);
    EXPECT_EQ(cancels, 0);
  }
}

// cancel runs the hook asynchronously, hence the polling. A later finish(true) does not undo the
// cancelled state, and a second cancel returns true without running the hook again; the count is
// checked after a later task ends.
TEST_F(Deferred, CancelRunsTheCancelHookOnceAndStaysCancelled) {
  std::optional<DeferredTask> slot;
  std::atomic<int> cancels{0};
  const std::string id = spawn_deferred(slot, cancels);
  EXPECT_TRUE(cancel(id));
  EXPECT_TRUE(eventually([&] { return cancels.load() == 1; }));
  slot->finish(true);
  EXPECT_EQ(status(id), TaskStatus::cancelled);
  EXPECT_TRUE(cancel(id));
  const std::string after = spawn_inner(std::nullopt, [] {});
  ASSERT_TRUE(ends_as(after, TaskStatus::done));
  EXPECT_EQ(cancels, 1);
}

}  // namespace
}  // namespace ombrel::tasks
