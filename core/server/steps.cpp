#include "core/server/steps.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/server/request_handling.hpp"
#include "core/server/runtime.hpp"

namespace ombrel {

namespace asio = boost::asio;

namespace {

// The executor under any strands that `executor` runs its work through.
asio::any_io_executor outside_strands(asio::any_io_executor executor) {
  while (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    executor = strand->get_inner_executor();
  }
  return executor;
}

// Runs a step that may block from a plain function posted to this worker,
// never inside this coroutine's frame (see BlockingPool::submit). While it
// runs, the worker's step mark says so: should every worker be held up in
// a step, the server's watcher adds a worker (server_run.cpp).
Awaitable<PendingResponse> run_step(PendingResponse::Step step, StepPlace place) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(PendingResponse)>(
      [](auto handler, PendingResponse::Step step, StepPlace place) {
        const auto executor = asio::get_associated_executor(handler);
        if (place == StepPlace::here || !executor.template target<asio::strand<asio::any_io_executor>>()) {
          asio::post(executor, [handler = std::move(handler), step = std::move(step)]() mutable {
            PendingResponse next = [&] {
              InStep marked;
              return run_step_caught(step);
            }();
            std::move(handler)(std::move(next));
          });
          return;
        }
        asio::post(outside_strands(executor), [handler = std::move(handler), step = std::move(step), executor]() mutable {
          PendingResponse next = [&] {
            InStep marked;
            return run_step_caught(step);
          }();
          asio::post(executor, [handler = std::move(handler), next = std::move(next)]() mutable {
            std::move(handler)(std::move(next));
          });
        });
      },
      asio::use_awaitable, std::move(step), place);
}

}  // namespace

Awaitable<Response> finish_pending(PendingResponse pending, StepPlace place) {
  while (!pending.is_ready()) {
    if (pending.is_step()) {
      PendingResponse::Step step = std::move(pending.step());
      pending = co_await run_step(std::move(step), place);
      continue;
    }
    auto& context = asio::query(co_await asio::this_coro::executor, asio::execution::context);
    if (pending.is_external()) {
      std::shared_ptr<ExternalOutcome> outcome = std::move(pending.external());
      pending = co_await asio::use_service<ExternalWaits>(context).wait(std::move(outcome));
      continue;
    }
    PendingResponse::Blocking blocking = std::move(pending.blocking());
    std::exception_ptr failure = co_await asio::use_service<BlockingPool>(context).run(std::move(blocking.job));
    // A named step, not a temporary in the co_await expression: g++ 12
    // destroys such temporaries twice.
    PendingResponse::Step continuation = [then = std::move(blocking.then), failure]() mutable { return then(failure); };
    pending = co_await run_step(std::move(continuation), place);
  }
  co_return std::move(pending.response());
}

}  // namespace ombrel
