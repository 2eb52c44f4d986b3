#include "core/tasks/tasks.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/clock.hpp"
#include "core/base/forced_unwind.hpp"
#include "core/base/poison_lock.hpp"
#include "core/tasks/runtime.hpp"

namespace ombrel::tasks {

namespace asio = boost::asio;

// One task, shared by the registry entry and the task body. The status is
// changed only atomically (see `transition`); the rest is either fixed at
// spawn or guarded as noted.
struct TaskState {
  TaskState(std::string id_, std::uint64_t seq_, std::optional<std::uint64_t> delay, TaskCallback callback_)
      : id(std::move(id_)),
        seq(seq_),
        created_at_ms(wall_clock_ms()),
        delay_ms(delay),
        callback(std::move(callback_)) {}

  std::atomic<std::uint8_t> status{static_cast<std::uint8_t>(TaskStatus::pending)};
  const std::string id;
  const std::uint64_t seq;  // the id's number: orders tasks created in the same millisecond
  const std::uint64_t created_at_ms;
  const std::optional<std::uint64_t> delay_ms;

  // Touched only by the task body, which runs once.
  TaskCallback callback;
  // Set by an abort; a body that has not started sees it and skips the callback.
  std::atomic<bool> aborted{false};
  // A delayed task's timer: waited on at spawn and cancelled by an abort,
  // both under the registry mutex, so never from two threads at once.
  std::unique_ptr<asio::steady_timer> timer;

  // A deferred end: guarded by `mutex`, never held while running anything.
  std::mutex mutex;
  bool deferred = false;
  bool finished = false;
  UniqueFunction<void()> on_cancel;
};

namespace {

constexpr std::size_t kKeptTerminal = 100;

// The longest timer wait; a longer delay waits this long (about 292 years
// is what the clock can count), which no process sees end.
constexpr std::uint64_t kLongestDelayMs = std::uint64_t{1} << 52;

TaskStatus status_of(std::uint8_t code) noexcept {
  return code <= static_cast<std::uint8_t>(TaskStatus::failed) ? static_cast<TaskStatus>(code) : TaskStatus::pending;
}

// Tasks whose status became terminal since the registry last looked. Each
// transition to a terminal status is pushed here under this mutex together
// with the status change itself, so a prune that follows a status read
// always finds it. Lock order: the registry mutex, then this one.
std::mutex finished_mutex;
std::vector<std::shared_ptr<TaskState>> finished;

// Moves the status from `from` to `to` if it still holds `from`.
bool transition(const std::shared_ptr<TaskState>& state, TaskStatus from, TaskStatus to) {
  std::lock_guard lock(finished_mutex);
  auto expected = static_cast<std::uint8_t>(from);
  if (!state->status.compare_exchange_strong(expected, static_cast<std::uint8_t>(to))) return false;
  if (is_terminal(to)) finished.push_back(state);
  return true;
}

// Cancels a task that has not ended; false when it had ended already.
bool transition_to_cancelled(const std::shared_ptr<TaskState>& state) {
  std::lock_guard lock(finished_mutex);
  auto current = state->status.load();
  do {
    if (is_terminal(status_of(current))) return false;
  } while (!state->status.compare_exchange_weak(current, static_cast<std::uint8_t>(TaskStatus::cancelled)));
  finished.push_back(state);
  return true;
}

void run_body(const std::shared_ptr<TaskState>& state) {
  TaskCallback callback = std::move(state->callback);  // destroyed here, on a worker, if never called
  if (state->aborted.load()) return;
  if (!transition(state, TaskStatus::pending, TaskStatus::running)) return;  // cancelled first
  TaskControl control(state);
  bool succeeded = true;
  try {
    callback(control);
  } catch (...) {
    rethrow_if_forced_unwind();  // the thread is being ended (interpreter exit): let it end
    succeeded = false;  // contained: the runtime and the other tasks go on
  }
  callback = nullptr;
  if (!succeeded) {
    transition(state, TaskStatus::running, TaskStatus::failed);
  } else if (!control.deferred()) {
    transition(state, TaskStatus::running, TaskStatus::done);
  }
}

// Hands the body to the runtime, after the delay when there is one.
void start(asio::io_context& context, const std::shared_ptr<TaskState>& state) {
  if (!state->delay_ms) {
    asio::post(context, [state] { run_body(state); });
    return;
  }
  state->timer = std::make_unique<asio::steady_timer>(
      context, std::chrono::milliseconds(std::min(*state->delay_ms, kLongestDelayMs)));
  // A cancelled wait runs the body too, which then sees the abort.
  state->timer->async_wait([state](const boost::system::error_code&) { run_body(state); });
}

// Called with the registry mutex held: nothing here runs a callback.
void abort_task(TaskState& state) {
  state.aborted.store(true);
  if (state.timer) state.timer->cancel();
  UniqueFunction<void()> on_cancel;
  {
    std::lock_guard lock(state.mutex);
    if (state.deferred && !state.finished) on_cancel = std::move(state.on_cancel);
  }
  if (on_cancel) asio::post(runtime(), std::move(on_cancel));
}

struct TerminalKey {
  std::uint64_t created_at_ms;
  std::uint64_t seq;
  std::string id;
  bool operator<(const TerminalKey& other) const noexcept {
    return std::tie(created_at_ms, seq) < std::tie(other.created_at_ms, other.seq);
  }
};

struct Registry {
  std::unordered_map<std::string, std::shared_ptr<TaskState>> tasks;
  // The terminal tasks of `tasks`, oldest creation first.
  std::set<TerminalKey> terminal;
};

PoisonLock<Registry>& registry() {
  static auto* const instance = new PoisonLock<Registry>();  // never destroyed
  return *instance;
}

std::atomic<std::uint64_t> next_id{1};

using Dropped = std::vector<std::shared_ptr<TaskState>>;

// Takes in the tasks that ended since the last look, then removes the
// terminal tasks beyond the newest 100. What it removes goes into `dropped`,
// to be released after the registry mutex.
void prune_terminal(Registry& reg, Dropped& dropped) {
  std::vector<std::shared_ptr<TaskState>> ended;
  {
    std::lock_guard lock(finished_mutex);
    ended.swap(finished);
  }
  for (auto& state : ended) {
    auto found = reg.tasks.find(state->id);
    if (found != reg.tasks.end() && found->second == state) {
      reg.terminal.insert(TerminalKey{state->created_at_ms, state->seq, state->id});
    }
    dropped.push_back(std::move(state));
  }
  while (reg.terminal.size() > kKeptTerminal) {
    auto oldest = reg.terminal.begin();
    auto found = reg.tasks.find(oldest->id);
    if (found != reg.tasks.end()) {
      dropped.push_back(std::move(found->second));
      reg.tasks.erase(found);
    }
    reg.terminal.erase(oldest);
  }
}

}  // namespace

std::string_view status_name(TaskStatus status) noexcept {
  switch (status) {
    case TaskStatus::running:
      return "running";
    case TaskStatus::done:
      return "done";
    case TaskStatus::cancelled:
      return "cancelled";
    case TaskStatus::failed:
      return "failed";
    case TaskStatus::pending:
      break;
  }
  return "pending";
}

DeferredTask& DeferredTask::operator=(DeferredTask&& other) noexcept {
  if (this != &other) {
    finish(false);
    state_ = std::move(other.state_);
  }
  return *this;
}

DeferredTask::~DeferredTask() { finish(false); }

void DeferredTask::finish(bool succeeded) noexcept {
  if (!state_) return;
  std::shared_ptr<TaskState> state = std::move(state_);
  UniqueFunction<void()> on_cancel;  // released after the mutex
  {
    std::lock_guard lock(state->mutex);
    if (state->finished) return;
    state->finished = true;
    on_cancel = std::move(state->on_cancel);
  }
  try {
    transition(state, TaskStatus::running, succeeded ? TaskStatus::done : TaskStatus::failed);
  } catch (...) {
    rethrow_if_forced_unwind();  // the thread is being ended (interpreter exit): let it end
    // Only the finished list can fail to grow; the status has changed already.
  }
}

DeferredTask TaskControl::defer(UniqueFunction<void()> on_cancel) {
  deferred_ = true;
  {
    std::lock_guard lock(state_->mutex);
    state_->deferred = true;
    if (!state_->aborted.load()) {
      state_->on_cancel = std::move(on_cancel);
      return DeferredTask(state_);
    }
  }
  // Cancelled while the callback ran: the deferred work stops at once.
  asio::post(runtime(), std::move(on_cancel));
  return DeferredTask(state_);
}

std::string spawn(std::optional<std::uint64_t> delay_ms, TaskCallback callback) {
  const std::uint64_t n = next_id.fetch_add(1);
  auto state = std::make_shared<TaskState>("task-" + std::to_string(n), n, delay_ms, std::move(callback));
  asio::io_context& context = runtime();
  Dropped dropped;
  {
    auto reg = registry().write();
    if (!reg) {
      start(context, state);  // untracked: nothing will ever ask for it
      return state->id;
    }
    start(context, state);
    auto [slot, inserted] = reg->tasks.try_emplace(state->id, state);
    if (!inserted) dropped.push_back(std::exchange(slot->second, state));
    prune_terminal(*reg, dropped);
  }
  return state->id;
}

std::string spawn_inner(std::optional<std::uint64_t> delay_ms, UniqueFunction<void()> callback) {
  return spawn(delay_ms, [callback = std::move(callback)](TaskControl&) mutable { callback(); });
}

bool cancel(std::string_view id) {
  Dropped dropped;
  auto reg = registry().write();
  if (!reg) return false;
  auto found = reg->tasks.find(std::string(id));
  if (found == reg->tasks.end()) return false;
  std::shared_ptr<TaskState> state = found->second;
  if (transition_to_cancelled(state)) {
    abort_task(*state);
    prune_terminal(*reg, dropped);
  }
  return true;
}

std::optional<TaskStatus> status(std::string_view id) {
  auto reg = registry().write();
  if (!reg) return std::nullopt;
  auto found = reg->tasks.find(std::string(id));
  if (found == reg->tasks.end()) return std::nullopt;
  return status_of(found->second->status.load());
}

Json snapshot() {
  Dropped dropped;
  std::vector<std::shared_ptr<TaskState>> listed;
  {
    auto reg = registry().write();
    if (!reg) return Json{{"active_count", 0}, {"task_count", 0}, {"tasks", Json::array()}};
    prune_terminal(*reg, dropped);
    listed.reserve(reg->tasks.size());
    for (const auto& [id, state] : reg->tasks) listed.push_back(state);
  }
  std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    return std::tie(a->created_at_ms, a->seq) < std::tie(b->created_at_ms, b->seq);
  });
  Json tasks = Json::array();
  std::uint64_t active = 0;
  for (const auto& state : listed) {
    const TaskStatus status = status_of(state->status.load());
    if (!is_terminal(status)) ++active;
    tasks.push_back(Json{{"created_at_ms", state->created_at_ms},
                         {"delay_ms", state->delay_ms ? Json(*state->delay_ms) : Json(nullptr)},
                         {"id", state->id},
                         {"status", status_name(status)}});
  }
  return Json{{"active_count", active}, {"task_count", listed.size()}, {"tasks", std::move(tasks)}};
}

void reset_for_tests() {
  Dropped dropped;
  auto reg = registry().write();
  if (!reg) return;
  for (auto& [id, state] : reg->tasks) {
    abort_task(*state);
    dropped.push_back(std::move(state));
  }
  reg->tasks.clear();
  reg->terminal.clear();
  std::lock_guard lock(finished_mutex);
  for (auto& state : finished) dropped.push_back(std::move(state));
  finished.clear();
}

}  // namespace ombrel::tasks
