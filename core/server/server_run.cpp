#include "core/server/server_run.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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

struct ServerRun::State {
  explicit State(App app_copy, unsigned threads) : app(std::move(app_copy)), io(static_cast<int>(threads)) {}

  App app;  // the server task runs on this copy; declared first, so it goes last
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(io);
  std::vector<std::thread> workers;
};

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
  std::unique_ptr<State, StateDeleter> owned_state(new State(std::move(app), threads));
  State* state = owned_state.get();  // the workers' view; the run owns it
  std::unique_ptr<ServerRun> run(new ServerRun(status, std::move(owned_state)));
  run->shutdown_grace_ = options.shutdown_grace;

  asio::make_service<BlockingPool>(state->io, options.blocking_threads);
  asio::make_service<StepPlacement>(state->io, threads);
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
        state->workers.emplace_back([state, status] {
          name_current_thread("ombrel-worker");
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
            } catch (const abi::__forced_unwind&) {
              throw;  // an interpreter ends this thread: let it
            } catch (...) {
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

  if (!all_left) {
    // Threads still inside a handler keep using the runtime: it stays
    // allocated for them, and they end on their own.
    for (auto& worker : state->workers) worker.detach();
    std::lock_guard lock(abandoned_mutex);
    abandoned_runtimes().push_back(state.release());
    joined_all_ = false;
    return false;
  }
  for (auto& worker : state->workers) worker.join();
  pool.join();
  // Destroying the io_context shuts every service down before it destroys
  // any: the connections left pending (in the scheduler's queue, the
  // reactor, or the blocking pool's queue) go while their sockets' service
  // still exists.
  state.reset();
  return true;
}

}  // namespace ombrel
