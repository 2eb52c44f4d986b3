#pragma once
// What a handler hands back: a computation that finishes with a Response.
//
// It is made of steps the server runs in turn:
//   - ready:          the response is there;
//   - on the worker:  a step to run on the worker thread serving the request
//                     (it may block that thread, e.g. waiting for a lock);
//   - blocking job:   a job for the server's pool of blocking threads; the
//                     worker thread is free while it runs, and a continuation
//                     (back on a worker) turns its outcome into the next step.
// This keeps the handler interface free of any async runtime: the server
// drives the steps on its own executors, tests drive them inline.

#include <exception>
#include <utility>
#include <variant>

#include "core/base/unique_function.hpp"
#include "core/http/response.hpp"

namespace ombrel {

class PendingResponse {
 public:
  using Step = UniqueFunction<PendingResponse()>;
  using BlockingJob = UniqueFunction<void()>;
  /// Gets the job's escaped exception, or null when it ran to its end.
  using AfterJob = UniqueFunction<PendingResponse(std::exception_ptr)>;

  struct Blocking {
    BlockingJob job;
    AfterJob then;
  };

  PendingResponse(Response response) : state_(std::move(response)) {}

  static PendingResponse ready(Response response) { return PendingResponse(std::move(response)); }
  static PendingResponse on_worker(Step step) { return PendingResponse(std::move(step)); }
  static PendingResponse after_blocking(BlockingJob job, AfterJob then) {
    return PendingResponse(Blocking{std::move(job), std::move(then)});
  }

  bool is_ready() const noexcept { return std::holds_alternative<Response>(state_); }
  bool is_step() const noexcept { return std::holds_alternative<Step>(state_); }
  bool is_blocking() const noexcept { return std::holds_alternative<Blocking>(state_); }

  Response& response() { return std::get<Response>(state_); }
  Step& step() { return std::get<Step>(state_); }
  Blocking& blocking() { return std::get<Blocking>(state_); }

  /// Runs every step on the calling thread, blocking jobs included.
  Response run_inline() &&;

 private:
  explicit PendingResponse(Step step) : state_(std::move(step)) {}
  explicit PendingResponse(Blocking blocking) : state_(std::move(blocking)) {}

  std::variant<Response, Step, Blocking> state_;
};

/// True inside a blocking job whose server is shutting down: a job that
/// waits for something open-ended polls this and gives up, so that shutdown
/// need not wait for it.
bool blocking_job_should_stop() noexcept;

}  // namespace ombrel
