#pragma once
// Background tasks: one-shot callbacks run at once or after a delay on a
// private runtime of two worker threads ("ombrel-tasks"), tracked by id in a
// process-wide registry with their status, cancellable, and listed as JSON.
//
// A callback either finishes when it returns ("done", or "failed" when an
// exception escapes it), or defers its end through its TaskControl: the task
// then stays "running", with no worker held, until the DeferredTask says how
// it ended. Finished tasks stay listed, the newest 100 of them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/unique_function.hpp"

namespace ombrel::tasks {

/// A task's state. Codes outside 0-4 read as pending.
enum class TaskStatus : std::uint8_t {
  /// Spawned, not started yet (waiting for its delay or a free worker).
  pending = 0,
  /// Its callback runs, or a deferred end is awaited.
  running = 1,
  /// The callback returned (or its deferred end succeeded).
  done = 2,
  /// Cancelled before or while it ran.
  cancelled = 3,
  /// A failure escaped the callback (or its deferred end failed).
  failed = 4,
};

/// "pending", "running", "done", "cancelled" or "failed".
std::string_view status_name(TaskStatus status) noexcept;

/// Whether the status is done, cancelled or failed.
constexpr bool is_terminal(TaskStatus status) noexcept {
  return status == TaskStatus::done || status == TaskStatus::cancelled || status == TaskStatus::failed;
}

struct TaskState;

/// The end of a task whose callback deferred it. Ends the task exactly once,
/// from any thread; destroyed without `finish`, it ends the task "failed".
class DeferredTask {
 public:
  explicit DeferredTask(std::shared_ptr<TaskState> state) noexcept : state_(std::move(state)) {}
  DeferredTask(DeferredTask&&) noexcept = default;
  DeferredTask& operator=(DeferredTask&& other) noexcept;
  ~DeferredTask();

  /// "done" when `succeeded`, else "failed"; a task cancelled meanwhile
  /// stays cancelled.
  void finish(bool succeeded) noexcept;

 private:
  std::shared_ptr<TaskState> state_;
};

/// Handed to a running callback.
class TaskControl {
 public:
  explicit TaskControl(std::shared_ptr<TaskState> state) noexcept : state_(std::move(state)) {}

  /// Keeps the task running after the callback returns, until the returned
  /// DeferredTask ends it. `on_cancel` runs once on a task worker, with no
  /// lock held, when the task is cancelled (or removed by reset_for_tests)
  /// before that end; it may call into other runtimes.
  DeferredTask defer(UniqueFunction<void()> on_cancel);

  bool deferred() const noexcept { return deferred_; }

 private:
  std::shared_ptr<TaskState> state_;
  bool deferred_ = false;
};

using TaskCallback = UniqueFunction<void(TaskControl&)>;

/// Starts `callback` after `delay_ms` milliseconds (at once when absent) and
/// returns its id, "task-" and a number counting from 1 for the process.
/// Throws std::runtime_error ("ombrel background task runtime ...") when the
/// runtime cannot be started; no task is started then.
std::string spawn(std::optional<std::uint64_t> delay_ms, TaskCallback callback);

/// The same for a callback that finishes when it returns.
std::string spawn_inner(std::optional<std::uint64_t> delay_ms, UniqueFunction<void()> callback);

/// Cancels a task that has not ended: true for a known id (a task already
/// ended is left as it is), false for an unknown one. A callback not yet
/// started never runs; one that runs is not interrupted, but a deferred end
/// gets its `on_cancel`.
bool cancel(std::string_view id);

/// The task's status, or none for an unknown id.
std::optional<TaskStatus> status(std::string_view id);

/// {"active_count", "task_count", "tasks": [{"created_at_ms", "delay_ms",
/// "id", "status"}, ...]}, tasks by creation time.
Json snapshot();

/// Forgets every task, aborting those not ended (as `cancel` would, without
/// changing their status). Ids keep counting.
void reset_for_tests();

}  // namespace ombrel::tasks
