#include "core/server/server_run.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/base/forced_unwind.hpp"
#include "core/server/app_listen.hpp"
#include "core/server/runtime.hpp"

namespace ombrel {

namespace asio = boost::asio;

// What outlives the runtime: the bound port and the outcome.
struct ServerRun::Status {
  std::mutex mutex;
  std::condition_variable changed;
  bool bind_settled = false;
  std::optional<std::uint16_t> port;
  std::optional<ServerOutcome> outcome;
  std::atomic<bool> finished{false};
  std::size_t workers_running = 0;
};

// How long a thread must have been inside one step before it counts as held
// up, and how often the watcher looks.
constexpr std::chrono::milliseconds kHeldUp{5};

// The io_context is told to expect one thread, though several run it: work
// that a worker queues, and the completions its reactor run finds, stay on
// that worker, instead of waking another one for each (which cost a third
// more CPU per request than one worker with the same load, measured). The
// other workers serve when the one that has the work is held up in a step:
// the watcher wakes one then (watch_steps).
constexpr int kKeepWorkOnItsThread = 1;

struct ServerRun::State {
  State(App app_copy, unsigned threads, unsigned spares)
      : app(std::move(app_copy)),
        io(kKeepWorkOnItsThread),
        worker_count(threads),
        most_spares(spares),
        marks(new StepMark[threads + spares]) {
    for (unsigned i = 0; i < threads + spares; ++i) marks[i].store(0);
    for (unsigned i = 0; i < spares; ++i) free_marks.push_back(threads + i);
  }

  App app;  // the server task runs on this copy; declared first, so it goes last
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(io);
  std::vector<std::thread> workers;

  // Spare workers, added by the watcher while every running thread is held
  // up in a step (a handler that blocks), up to `most_spares` at once.
  const unsigned worker_count;
  const unsigned most_spares;
  std::unique_ptr<StepMark[]> marks;  // workers first, then the spares' marks
  std::mutex spares_mutex;
  std::condition_variable watcher_wakeup;
  bool stopping = false;
  std::vector<unsigned> free_marks;    // spare marks not in use
  std::vector<unsigned> used_marks;    // marks of the spares running now
  std::vector<std::thread> spares;     // joined once ended (by the watcher) or at shutdown
  std::vector<std::thread::id> ended;  // spares that have ended, to be joined
  std::thread watcher;

  // Joins the spares that have ended (spares_mutex held; they hold no lock).
  void join_ended_locked() {
    for (auto id : ended) {
      auto spare = std::find_if(spares.begin(), spares.end(), [id](const std::thread& t) { return t.get_id() == id; });
      if (spare == spares.end()) continue;
      spare->join();
      spares.erase(spare);
    }
    ended.clear();
  }

  // Whether some running thread is held up in a step (spares_mutex held).
  bool any_held_up_locked() const { return free_threads_locked() < worker_count + used_marks.size(); }

  // How many running threads are not held up in a step (spares_mutex held).
  unsigned free_threads_locked() const {
    const std::int64_t held_since = step_clock_now() - std::chrono::nanoseconds(kHeldUp).count();
    auto is_free = [&](unsigned index) {
      const std::int64_t since = marks[index].load(std::memory_order_relaxed);
      return since == 0 || since > held_since;
    };
    unsigned free = 0;
    for (unsigned i = 0; i < worker_count; ++i) free += is_free(i);
    for (unsigned index : used_marks) free += is_free(index);
    return free;
  }
};

namespace {

// Spare workers running in this process, whatever run started them: the
// metrics page reports it.
std::atomic<std::uint64_t> spares_running{0};

}  // namespace

std::uint64_t spare_workers_in_use() noexcept { return spares_running.load(std::memory_order_relaxed); }

namespace {

std::string describe(std::exception_ptr crash) {
  try {
    std::rethrow_exception(crash);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runtimes left to threads that did not leave a handler in time. Kept
// reachable on purpose: those threads still use them.
std::mutex abandoned_mutex;
std::vector<const void*>& abandoned_runtimes() {
  static auto* abandoned = new std::vector<const void*>();
  return *abandoned;
}

ServerOutcome outcome_of(std::exception_ptr crash, ListenResult result) {
  ServerOutcome outcome;
  if (crash) {
    outcome.kind = ServerOutcome::Kind::crashed;
    outcome.crash = describe(crash);
  } else if (result) {
    outcome.kind = ServerOutcome::Kind::failed;
    outcome.error = std::move(result);
  } else {
    outcome.kind = ServerOutcome::Kind::success;
  }
  return outcome;
}

}  // namespace

namespace {

// A spare runs handlers one at a time and leaves as soon as another thread
// is free again, or when it has had nothing to do for a while.
void run_spare(ServerRun::State* state, unsigned mark) {
  name_current_thread("ombrel-worker");
  bind_step_mark(&state->marks[mark]);
  for (;;) {
    std::size_t ran = 0;
    try {
      ran = state->io.run_one_for(std::chrono::milliseconds(100));
    } catch (...) {
      rethrow_if_forced_unwind();
    }
    if (state->io.stopped()) break;
    std::lock_guard lock(state->spares_mutex);
    if (ran == 0 || state->free_threads_locked() > 1) break;
  }
  // What this spare queued last, and the reactor it may have run, stay in
  // the io_context's queue: a post from outside its run wakes a worker that
  // sleeps, so that none of it waits for the next connection.
  asio::post(state->io, [] {});
  std::lock_guard lock(state->spares_mutex);
  spares_running.fetch_sub(1, std::memory_order_relaxed);
  std::erase(state->used_marks, mark);
  state->free_marks.push_back(mark);
  state->ended.push_back(std::this_thread::get_id());
  state->watcher_wakeup.notify_all();
}

// Looks every few milliseconds whether every running thread is held up in a
// step; if so, and a spare may still start, starts one.
void watch_steps(ServerRun::State* state) {
  name_current_thread("ombrel-watch");
  std::unique_lock lock(state->spares_mutex);
  while (!state->stopping) {
    state->watcher_wakeup.wait_for(lock, kHeldUp);
    state->join_ended_locked();
    // The work the held-up thread left queued waits for a thread that runs
    // the io_context; a post from outside it wakes one that sleeps.
    if (!state->stopping && state->any_held_up_locked()) asio::post(state->io, [] {});
    if (state->stopping || state->free_marks.empty() || state->free_threads_locked() > 0) continue;
    const unsigned mark = state->free_marks.back();
    state->free_marks.pop_back();
    state->used_marks.push_back(mark);
    try {
      spares_running.fetch_add(1, std::memory_order_relaxed);
      state->spares.emplace_back(run_spare, state, mark);
    } catch (const std::system_error&) {
      spares_running.fetch_sub(1, std::memory_order_relaxed);
      std::erase(state->used_marks, mark);
      state->free_marks.push_back(mark);
    }
  }
}

}  // namespace

unsigned default_worker_threads() noexcept { return std::max(1u, std::thread::hardware_concurrency()); }

void ServerRun::StateDeleter::operator()(State* state) const noexcept { delete state; }

ServerRun::ServerRun(std::shared_ptr<Status> status, std::unique_ptr<State, StateDeleter> state)
    : status_(std::move(status)), state_(std::move(state)) {}

std::variant<std::unique_ptr<ServerRun>, Error> ServerRun::start(App app, std::string host, std::uint16_t port,
                                                                 RunOptions options) {
  const RunOptions configured = run_options(app);
  if (options.worker_threads == 0) options.worker_threads = configured.worker_threads;
  if (options.blocking_threads == 0) options.blocking_threads = configured.blocking_threads;
  const unsigned threads = options.worker_threads ? options.worker_threads : default_worker_threads();
  auto status = std::make_shared<Status>();
  const unsigned spares = options.blocking_threads ? options.blocking_threads : BlockingPool::kDefaultMaxThreads;
  std::unique_ptr<State, StateDeleter> owned_state(new State(std::move(app), threads, spares));
  State* state = owned_state.get();  // the workers' view; the run owns it
  std::unique_ptr<ServerRun> run(new ServerRun(status, std::move(owned_state)));
  run->shutdown_grace_ = options.shutdown_grace;

  asio::make_service<BlockingPool>(state->io, options.blocking_threads);
  asio::make_service<ExternalWaits>(state->io);
  asio::make_service<ShutdownNotice>(state->io);
  asio::make_service<BoundPortObserver>(state->io, [status](std::uint16_t bound) {
    std::lock_guard lock(status->mutex);
    status->port = bound;
    status->bind_settled = true;
    status->changed.notify_all();
  });
  asio::co_spawn(state->io, listen_app(state->app, std::move(host), port),
                 [status](std::exception_ptr crash, ListenResult result) {
                   std::lock_guard lock(status->mutex);
                   status->outcome = outcome_of(crash, std::move(result));
                   status->bind_settled = true;
                   status->finished = true;
                   status->changed.notify_all();
                 });

  try {
    for (unsigned i = 0; i < threads; ++i) {
      {
        std::lock_guard lock(status->mutex);
        ++status->workers_running;
      }
      try {
        state->workers.emplace_back([state, status, i] {
          name_current_thread("ombrel-worker");
          bind_step_mark(&state->marks[i]);
          // Counted out however the thread ends, a forced unwind included.
          struct Leaving {
            Status& status;
            ~Leaving() {
              std::lock_guard lock(status.mutex);
              --status.workers_running;
              status.changed.notify_all();
            }
          } leaving{*status};
          for (;;) {
            try {
              state->io.run();
              break;
            } catch (...) {
              rethrow_if_forced_unwind();  // an interpreter ends this thread: let it
              // Tasks catch their own failures; a handler that threw anyway
              // must not take the worker down with it.
            }
          }
        });
      } catch (...) {
        std::lock_guard lock(status->mutex);
        --status->workers_running;
        throw;
      }
    }
    state->watcher = std::thread(watch_steps, state);
  } catch (const std::system_error& e) {
    run->abort_and_shutdown();
    return Error::message("ombrel server runtime: " + e.code().message());
  }
  return run;
}

ServerRun::~ServerRun() { abort_and_shutdown(); }

bool ServerRun::finished() const noexcept { return status_->finished.load(); }

bool ServerRun::wait_finished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(status_->mutex);
  return status_->changed.wait_for(lock, timeout, [this] { return status_->finished.load(); });
}

std::optional<std::uint16_t> ServerRun::wait_bound_port(std::chrono::milliseconds timeout) {
  std::unique_lock lock(status_->mutex);
  status_->changed.wait_for(lock, timeout, [this] { return status_->bind_settled; });
  return status_->port;
}

std::optional<ServerOutcome> ServerRun::outcome() const {
  std::lock_guard lock(status_->mutex);
  return status_->outcome;
}

void ServerRun::announce_shutdown() {
  std::lock_guard shutting_down(shutdown_mutex_);
  if (state_) asio::use_service<ShutdownNotice>(state_->io).announce();
}

bool ServerRun::abort_and_shutdown() {
  std::lock_guard shutting_down(shutdown_mutex_);
  if (!state_) return joined_all_;
  std::unique_ptr<State, StateDeleter> state = std::move(state_);
  {
    std::lock_guard lock(status_->mutex);
    if (!status_->outcome) status_->outcome = ServerOutcome{};  // cancelled
    status_->bind_settled = true;
    status_->changed.notify_all();
  }
  // Stopping the io_context cancels the server task and every connection:
  // none of them runs again, and they are destroyed with the io_context.
  state->keep_running.reset();
  state->io.stop();
  {
    std::lock_guard lock(state->spares_mutex);
    state->stopping = true;
    state->watcher_wakeup.notify_all();
  }
  if (state->watcher.joinable()) state->watcher.join();  // it never waits for a handler
  auto& pool = asio::use_service<BlockingPool>(state->io);
  pool.stop();

  const auto self = std::this_thread::get_id();
  const bool on_own_worker = std::any_of(state->workers.begin(), state->workers.end(),
                                         [self](const std::thread& worker) { return worker.get_id() == self; });
  const auto deadline = std::chrono::steady_clock::now() + shutdown_grace_;
  bool all_left = false;
  if (!on_own_worker) {
    std::unique_lock lock(status_->mutex);
    all_left = status_->changed.wait_until(lock, deadline, [this] { return status_->workers_running == 0; });
  }
  all_left = all_left && pool.wait_idle(deadline);
  if (all_left) {
    std::unique_lock lock(state->spares_mutex);
    all_left = state->watcher_wakeup.wait_until(lock, deadline, [&] { return state->used_marks.empty(); });
  }

  if (!all_left) {
    // Threads still inside a handler keep using the runtime: it stays
    // allocated for them, and they end on their own.
    for (auto& worker : state->workers) worker.detach();
    {
      std::lock_guard lock(state->spares_mutex);
      for (auto& spare : state->spares) spare.detach();
    }
    std::lock_guard lock(abandoned_mutex);
    abandoned_runtimes().push_back(state.release());
    joined_all_ = false;
    return false;
  }
  for (auto& worker : state->workers) worker.join();
  for (auto& spare : state->spares) spare.join();  // all ended: none holds a mark
  pool.join();
  // Destroying the io_context shuts every service down before it destroys
  // any: the connections left pending (in the scheduler's queue, the
  // reactor, or the blocking pool's queue) go while their sockets' service
  // still exists.
  state.reset();
  return true;
}

}  // namespace ombrel
