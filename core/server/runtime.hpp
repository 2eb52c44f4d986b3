#pragma once
// Services the server keeps in its io_context: the pool for blocking jobs,
// where steps that may block run, the waits for outcomes of other threads,
// the observer told which port a listener bound, and the shutdown line.
// Server sources only (Boost).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/base/unique_function.hpp"
#include "core/http/pending_response.hpp"
#include "core/server/awaitable.hpp"

namespace ombrel {

/// The threads that run blocking jobs for one io_context, so that a job never
/// holds a worker thread. Threads are started as jobs need them, up to a
/// maximum, and are named "ombrel-blocking"; jobs beyond it wait their turn.
class BlockingPool final : public boost::asio::execution_context::service {
 public:
  using Job = UniqueFunction<void()>;
  /// Gets whether the pool started it (false once the pool has stopped).
  using Task = UniqueFunction<void(bool started)>;
  static constexpr std::size_t kDefaultMaxThreads = 40;
  static boost::asio::execution_context::id id;

  explicit BlockingPool(boost::asio::execution_context& context, std::size_t max_threads = kDefaultMaxThreads);
  ~BlockingPool() override;

  /// Runs `job` on a pool thread while the calling coroutine waits without
  /// occupying its own thread; resumes on the coroutine's executor with the
  /// exception that escaped the job, or null.
  Awaitable<std::exception_ptr> run(Job job);

  /// Runs `task` on a pool thread; it hands its own result on. A task the
  /// pool no longer starts is still called (with false), on some thread, or
  /// destroyed uncalled when the pool shuts down.
  void submit(Task task);

  /// Starts no further jobs (the ones not yet started fail with "blocking
  /// pool stopped"); running jobs go on to their end.
  void stop();
  /// Whether `stop` was called.
  bool stopping();
  /// Waits, at most until `deadline`, for the running jobs to end.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);
  /// Joins the pool threads (after `stop`; they must have ended their jobs).
  void join();

 private:
  void shutdown() override;
  void add_thread_if_needed();
  bool job_starting();
  void job_finished();

  // An io_context run by the pool's own threads (not an asio::thread_pool,
  // whose threads end the process on any exception, a forced unwind
  // included). Reset at shutdown: the jobs still queued own the coroutines
  // waiting for them, which must go while the other services still exist.
  std::optional<boost::asio::io_context> queue_{std::in_place};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_open_{
      std::in_place, queue_->get_executor()};
  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::thread> threads_;
  std::size_t max_threads_;
  std::size_t queued_jobs_ = 0;
  std::size_t running_jobs_ = 0;
  bool stopped_ = false;
};

/// Where each thread running a server's io_context notes since when it has
/// been inside a step that may block (0: it is not), so that a watcher can
/// tell when every such thread is held up and add one. A thread that runs no
/// server has no mark, and marking is a no-op there.
using StepMark = std::atomic<std::int64_t>;

/// Gives the calling thread its mark (null: none).
void bind_step_mark(StepMark* mark) noexcept;

/// Notes, on the calling thread's mark, that it runs a step for its scope.
class InStep {
 public:
  InStep() noexcept;
  ~InStep();
  InStep(const InStep&) = delete;
  InStep& operator=(const InStep&) = delete;
};

/// The monotonic clock in nanoseconds, as marks hold it.
std::int64_t step_clock_now() noexcept;

/// The outcomes other threads will deliver (awaitables of another event
/// loop), waited for without a thread. When the io_context shuts down, every
/// open wait is abandoned: its coroutine is destroyed while the other
/// services still exist, and the foreign work is cancelled.
class ExternalWaits final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit ExternalWaits(boost::asio::execution_context& context) : service(context) {}

  /// Resumes the calling coroutine, on its executor, with the outcome.
  Awaitable<PendingResponse> wait(std::shared_ptr<ExternalOutcome> outcome);

 private:
  void shutdown() override;
  void forget(const ExternalOutcome* outcome);

  std::mutex mutex_;
  // Keyed by address: a server holding many open streams forgets each in
  // constant time.
  std::unordered_map<const ExternalOutcome*, std::shared_ptr<ExternalOutcome>> open_;
};

/// Told the bound port when a listener of this io_context has bound.
class BoundPortObserver final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit BoundPortObserver(boost::asio::execution_context& context,
                             UniqueFunction<void(std::uint16_t)> on_bound = nullptr);

  void bound(std::uint16_t port) {
    if (on_bound_) on_bound_(port);
  }

 private:
  void shutdown() override {}
  UniqueFunction<void(std::uint16_t)> on_bound_;
};

/// The "ombrel: shutting down" line of one server run, printed once: by the
/// server when its signal wait fires, or by the run's owner when the server
/// could not get to it (every worker busy in a handler).
class ShutdownNotice final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit ShutdownNotice(boost::asio::execution_context& context) : service(context) {}

  /// Prints the line unless it was printed already.
  void announce();

 private:
  void shutdown() override {}
  std::atomic<bool> announced_{false};
};

/// Prints the shutdown line through the context's ShutdownNotice when it has
/// one, else directly.
void announce_shutdown(boost::asio::execution_context& context);

/// Names the calling thread for debuggers and `top` (at most 15 characters).
void name_current_thread(const char* name) noexcept;

}  // namespace ombrel
