#pragma once
// Services the server keeps in its io_context: the pool for blocking jobs and
// the observer told which port a listener bound. Server sources only (Boost).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/base/unique_function.hpp"
#include "core/server/awaitable.hpp"

namespace ombrel {

/// The threads that run blocking jobs for one io_context, so that a job never
/// holds a worker thread. Threads are started as jobs need them, up to a
/// maximum, and are named "ombrel-blocking".
class BlockingPool final : public boost::asio::execution_context::service {
 public:
  using Job = UniqueFunction<void()>;
  static constexpr std::size_t kDefaultMaxThreads = 64;
  static boost::asio::execution_context::id id;

  explicit BlockingPool(boost::asio::execution_context& context, std::size_t max_threads = kDefaultMaxThreads);
  ~BlockingPool() override;

  /// Runs `job` on a pool thread while the calling coroutine waits without
  /// occupying its own thread; resumes on the coroutine's executor with the
  /// exception that escaped the job, or null.
  Awaitable<std::exception_ptr> run(Job job);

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
  static Awaitable<std::exception_ptr> run_job(BlockingPool* pool, Job job);
  void add_thread_if_needed();
  bool job_starting();
  void job_finished();

  boost::asio::thread_pool pool_{0};
  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::thread> threads_;
  std::size_t max_threads_;
  std::size_t queued_jobs_ = 0;
  std::size_t running_jobs_ = 0;
  bool stopped_ = false;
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

/// Names the calling thread for debuggers and `top` (at most 15 characters).
void name_current_thread(const char* name) noexcept;

}  // namespace ombrel
