#include "core/server/runtime.hpp"

#include <pthread.h>

#include <stdexcept>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/forced_unwind.hpp"
#include "core/http/pending_response.hpp"
#include "core/server/terminal.hpp"

namespace ombrel {

namespace asio = boost::asio;

asio::execution_context::id BlockingPool::id;
asio::execution_context::id BoundPortObserver::id;
asio::execution_context::id ShutdownNotice::id;
asio::execution_context::id ExternalWaits::id;

BlockingPool::BlockingPool(asio::execution_context& context, std::size_t max_threads)
    : asio::execution_context::service(context), max_threads_(max_threads == 0 ? kDefaultMaxThreads : max_threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

namespace {

// The pool whose job runs on this thread, for blocking_job_should_stop().
thread_local BlockingPool* current_pool = nullptr;

}  // namespace

// Plain functions posted to the pool, not coroutines: a thread that an
// interpreter ends with a forced unwind (pthread_exit) in the middle of a
// job must meet no coroutine frame on its way out, since a coroutine's
// implicit catch-all would swallow the unwind and abort the process.
void BlockingPool::submit(Task task) {
  try {
    add_thread_if_needed();
  } catch (...) {
    // No thread could be started; the threads already there take the task.
  }
  if (!queue_) return;  // shut down: nothing runs any more
  asio::post(*queue_, [this, task = std::move(task)]() mutable {
    const bool started = job_starting();
    if (!started) {
      task(false);
      return;
    }
    current_pool = this;
    task(true);
    current_pool = nullptr;
    task = nullptr;  // whatever the task owns goes away on the pool thread
    job_finished();
  });
}

namespace {

// What a job left: asio reads a bare exception_ptr completion as "throw it".
struct JobOutcome {
  std::exception_ptr failure;
};

}  // namespace

Awaitable<std::exception_ptr> BlockingPool::run(Job job) {
  const JobOutcome outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(JobOutcome)>(
      [this](auto handler, Job job) {
        submit([handler = std::move(handler), job = std::move(job)](bool started) mutable {
          JobOutcome outcome;
          if (!started) {
            outcome.failure = std::make_exception_ptr(std::runtime_error("blocking pool stopped"));
          } else {
            try {
              job();
            } catch (...) {
              rethrow_if_forced_unwind();
              outcome.failure = std::current_exception();
            }
            job = nullptr;
          }
          const auto executor = asio::get_associated_executor(handler);
          asio::post(executor, [handler = std::move(handler), outcome]() mutable { std::move(handler)(outcome); });
        });
      },
      asio::use_awaitable, std::move(job));
  co_return outcome.failure;
}

void BlockingPool::add_thread_if_needed() {
  std::lock_guard lock(mutex_);
  if (!stopped_ && queued_jobs_ + running_jobs_ >= threads_.size() && threads_.size() < max_threads_) {
    threads_.emplace_back([this] {
      name_current_thread("ombrel-blocking");
      for (;;) {
        try {
          queue_->run();
          return;
        } catch (...) {
          rethrow_if_forced_unwind();  // an interpreter ends this thread: let it
          // A task that threw anyway must not take the thread down with it.
        }
      }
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
  keep_open_.reset();
  if (queue_) queue_->stop();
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
  queue_.reset();
}

BoundPortObserver::BoundPortObserver(asio::execution_context& context, UniqueFunction<void(std::uint16_t)> on_bound)
    : asio::execution_context::service(context), on_bound_(std::move(on_bound)) {}

Awaitable<PendingResponse> ExternalWaits::wait(std::shared_ptr<ExternalOutcome> outcome) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(PendingResponse)>(
      [this](auto handler, std::shared_ptr<ExternalOutcome> outcome) {
        {
          std::lock_guard lock(mutex_);
          open_.emplace(outcome.get(), outcome);
        }
        const ExternalOutcome* key = outcome.get();
        // A waiter that is cancelled (a streamed body whose client left) is
        // resumed with the fallback answer, and the foreign work cancelled.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<ExternalOutcome>(outcome)](asio::cancellation_type) {
            if (const auto open = weak.lock()) open->interrupt(PendingResponse(Response::internal_server_error()));
          });
        }
        outcome->wait([this, key, handler = std::move(handler)](PendingResponse next) mutable {
          const auto executor = asio::get_associated_executor(handler);
          asio::post(executor, [handler = std::move(handler), next = std::move(next)]() mutable {
            std::move(handler)(std::move(next));
          });
          forget(key);
        });
      },
      asio::use_awaitable, std::move(outcome));
}

void ExternalWaits::forget(const ExternalOutcome* outcome) {
  std::lock_guard lock(mutex_);
  open_.erase(outcome);
}

void ExternalWaits::shutdown() {
  std::unordered_map<const ExternalOutcome*, std::shared_ptr<ExternalOutcome>> open;
  {
    std::lock_guard lock(mutex_);
    open.swap(open_);
  }
  for (const auto& [key, outcome] : open) outcome->abandon();
}

void ShutdownNotice::announce() {
  if (!announced_.exchange(true)) print_message(Color::yellow, "ombrel: shutting down");
}

void announce_shutdown(asio::execution_context& context) {
  if (asio::has_service<ShutdownNotice>(context)) {
    asio::use_service<ShutdownNotice>(context).announce();
  } else {
    print_message(Color::yellow, "ombrel: shutting down");
  }
}

namespace {
thread_local StepMark* current_step_mark = nullptr;
}  // namespace

void bind_step_mark(StepMark* mark) noexcept { current_step_mark = mark; }

std::int64_t step_clock_now() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

InStep::InStep() noexcept {
  if (current_step_mark != nullptr) current_step_mark->store(step_clock_now(), std::memory_order_relaxed);
}

InStep::~InStep() {
  if (current_step_mark != nullptr) current_step_mark->store(0, std::memory_order_relaxed);
}

void name_current_thread(const char* name) noexcept { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace ombrel
