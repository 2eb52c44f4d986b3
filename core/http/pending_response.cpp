#include "core/http/pending_response.hpp"

namespace ombrel {

PendingResponse wait_here(ExternalOutcome& outcome) {
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<PendingResponse> next;
  outcome.wait([&](PendingResponse delivered) {
    std::lock_guard lock(mutex);
    next.emplace(std::move(delivered));
    arrived.notify_all();
  });
  std::unique_lock lock(mutex);
  arrived.wait(lock, [&] { return next.has_value(); });
  return std::move(*next);
}

Response PendingResponse::run_inline() && {
  PendingResponse current = std::move(*this);
  for (;;) {
    if (current.is_ready()) return std::move(current.response());
    if (current.is_step()) {
      current = current.step()();
      continue;
    }
    if (current.is_external()) {
      const std::shared_ptr<ExternalOutcome> outcome = current.external();
      current = wait_here(*outcome);
      continue;
    }
    Blocking blocking = std::move(current.blocking());
    std::exception_ptr failure;
    try {
      blocking.job();
    } catch (...) {
      failure = std::current_exception();
    }
    current = blocking.then(failure);
  }
}

void ExternalOutcome::on_cancel(Cancel cancel) {
  std::lock_guard lock(mutex_);
  cancel_ = std::move(cancel);
}

void ExternalOutcome::complete(PendingResponse next) {
  std::unique_lock lock(mutex_);
  if (finished_ || outcome_) return;  // late (abandoned) or a second outcome
  if (!waiter_) {
    outcome_.emplace(std::move(next));
    return;
  }
  finished_ = true;
  Waiter waiter = std::move(waiter_);
  Cancel unused = std::move(cancel_);
  // Under the lock: abandon() must not see the wait as open while the waiter
  // hands the outcome on (the server may be tearing down what it posts to).
  waiter(std::move(next));
  lock.unlock();
}

void ExternalOutcome::wait(Waiter waiter) {
  std::unique_lock lock(mutex_);
  if (finished_) return;
  if (!outcome_) {
    waiter_ = std::move(waiter);
    return;
  }
  finished_ = true;
  PendingResponse next = std::move(*outcome_);
  outcome_.reset();
  Cancel unused = std::move(cancel_);
  waiter(std::move(next));
  lock.unlock();
}

bool ExternalOutcome::abandon() {
  Waiter dropped;
  Cancel cancel;
  std::optional<PendingResponse> unused;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return false;
    finished_ = true;
    dropped = std::move(waiter_);
    cancel = std::move(cancel_);
    unused = std::move(outcome_);
  }
  // Outside the lock: dropping the waiter ends whoever waited, and the hook
  // may deliver an outcome (into a wait that is closed now).
  dropped = nullptr;
  if (cancel) cancel();
  return true;
}

bool ExternalOutcome::interrupt(PendingResponse substitute) {
  Cancel cancel;
  {
    std::unique_lock lock(mutex_);
    if (finished_ || !waiter_) return false;
    finished_ = true;
    Waiter waiter = std::move(waiter_);
    cancel = std::move(cancel_);
    waiter(std::move(substitute));  // under the lock, as in complete()
  }
  if (cancel) cancel();
  return true;
}

PendingResponse map_response(PendingResponse pending, ResponseMap map) {
  if (pending.is_ready()) return map(std::move(pending.response()));
  if (pending.is_step()) {
    return PendingResponse::on_worker([step = std::move(pending.step()), map = std::move(map)]() mutable {
      return map_response(step(), std::move(map));
    });
  }
  if (pending.is_blocking()) {
    PendingResponse::Blocking blocking = std::move(pending.blocking());
    return PendingResponse::after_blocking(
        std::move(blocking.job), [then = std::move(blocking.then), map = std::move(map)](std::exception_ptr failure) mutable {
          return map_response(then(failure), std::move(map));
        });
  }
  std::shared_ptr<ExternalOutcome> outer = std::move(pending.external());
  auto relay = std::make_shared<ExternalOutcome>();
  relay->on_cancel([weak = std::weak_ptr<ExternalOutcome>(outer)] {
    if (const std::shared_ptr<ExternalOutcome> alive = weak.lock()) (void)alive->abandon();
  });
  // The waiter runs under the outer outcome's lock, on the thread that
  // delivered it: the map runs later, as a step of the server's.
  outer->wait([relay, map = std::move(map)](PendingResponse next) mutable {
    relay->complete(PendingResponse::on_worker([next = std::move(next), map = std::move(map)]() mutable {
      return map_response(std::move(next), std::move(map));
    }));
  });
  return PendingResponse::external(std::move(relay));
}

}  // namespace ombrel
