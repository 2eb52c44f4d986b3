#include "core/server/runtime.hpp"

#include <pthread.h>

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/http/pending_response.hpp"

namespace ombrel {

namespace asio = boost::asio;

asio::execution_context::id BlockingPool::id;
asio::execution_context::id BoundPortObserver::id;

BlockingPool::BlockingPool(asio::execution_context& context, std::size_t max_threads)
    : asio::execution_context::service(context), max_threads_(max_threads == 0 ? kDefaultMaxThreads : max_threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

namespace {

Awaitable<std::exception_ptr> already_failed(std::exception_ptr failure) { co_return failure; }

// The pool whose job runs on this thread, for blocking_job_should_stop().
thread_local BlockingPool* current_pool = nullptr;

}  // namespace

// The job is a parameter of the coroutine that runs it, not a lambda
// capture: with g++ 12, a coroutine lambda that captured this coroutine's
// own parameter by move left the parameter owning the job too, and the job
// was destroyed twice.
Awaitable<std::exception_ptr> BlockingPool::run_job(BlockingPool* pool, Job job) {
  std::exception_ptr failure;
  if (pool->job_starting()) {
    current_pool = pool;
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
    current_pool = nullptr;
    job = nullptr;  // whatever the job owns goes away on the pool thread
    pool->job_finished();
  } else {
    failure = std::make_exception_ptr(std::runtime_error("blocking pool stopped"));
  }
  co_return failure;
}

Awaitable<std::exception_ptr> BlockingPool::run(Job job) {
  try {
    add_thread_if_needed();
  } catch (...) {
    return already_failed(std::current_exception());  // no thread could be started for it
  }
  // Spawned on the pool's own executor: awaiting a post() to the pool would
  // resume the caller on its io_context, and run the job there.
  return asio::co_spawn(pool_.get_executor(), run_job(this, std::move(job)), asio::use_awaitable);
}

void BlockingPool::add_thread_if_needed() {
  std::lock_guard lock(mutex_);
  if (!stopped_ && queued_jobs_ + running_jobs_ >= threads_.size() && threads_.size() < max_threads_) {
    threads_.emplace_back([this] {
      name_current_thread("ombrel-blocking");
      pool_.attach();
    });
  }
  ++queued_jobs_;
}

bool BlockingPool::job_starting() {
  std::lock_guard lock(mutex_);
  --queued_jobs_;
  if (stopped_) return false;
  ++running_jobs_;
  return true;
}

void BlockingPool::job_finished() {
  std::lock_guard lock(mutex_);
  if (--running_jobs_ == 0) idle_.notify_all();
}

bool BlockingPool::stopping() {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool blocking_job_should_stop() noexcept {
  try {
    return current_pool != nullptr && current_pool->stopping();
  } catch (...) {
    return true;
  }
}

void BlockingPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  pool_.stop();
}

bool BlockingPool::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Jobs still queued when the pool stopped never start; only running ones count.
  return idle_.wait_until(lock, deadline, [this] { return running_jobs_ == 0; });
}

void BlockingPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
}

void BlockingPool::shutdown() {
  stop();
  join();
}

BoundPortObserver::BoundPortObserver(asio::execution_context& context, UniqueFunction<void(std::uint16_t)> on_bound)
    : asio::execution_context::service(context), on_bound_(std::move(on_bound)) {}

void name_current_thread(const char* name) noexcept { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace ombrel
