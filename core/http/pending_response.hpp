#pragma once
// What a handler hands back: a computation that finishes with a Response.
//
// It is made of steps the server runs in turn:
//   - ready:          the response is there;
//   - step:           work that may block its thread (waiting for a lock,
//                     calling into an interpreter); the server runs it
//                     where it holds up no other connection;
//   - blocking job:   a job for the server's pool of blocking threads; the
//                     worker thread is free while it runs, and a continuation
//                     (back on a worker) turns its outcome into the next step;
//   - external:       an outcome some other thread delivers later (a callback
//                     of another event loop); no thread waits for it.
// This keeps the handler interface free of any async runtime: the server
// drives the steps on its own executors, tests drive them inline.

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "core/base/unique_function.hpp"
#include "core/http/response.hpp"

namespace ombrel {

class ExternalOutcome;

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
  /// Finishes with what `outcome` is completed with.
  static PendingResponse external(std::shared_ptr<ExternalOutcome> outcome) {
    return PendingResponse(std::move(outcome));
  }

  bool is_ready() const noexcept { return std::holds_alternative<Response>(state_); }
  bool is_step() const noexcept { return std::holds_alternative<Step>(state_); }
  bool is_blocking() const noexcept { return std::holds_alternative<Blocking>(state_); }
  bool is_external() const noexcept { return std::holds_alternative<std::shared_ptr<ExternalOutcome>>(state_); }

  Response& response() { return std::get<Response>(state_); }
  Step& step() { return std::get<Step>(state_); }
  Blocking& blocking() { return std::get<Blocking>(state_); }
  std::shared_ptr<ExternalOutcome>& external() { return std::get<std::shared_ptr<ExternalOutcome>>(state_); }

  /// Runs every step on the calling thread, blocking jobs included, and
  /// waits for external outcomes.
  Response run_inline() &&;

 private:
  explicit PendingResponse(Step step) : state_(std::move(step)) {}
  explicit PendingResponse(Blocking blocking) : state_(std::move(blocking)) {}
  explicit PendingResponse(std::shared_ptr<ExternalOutcome> outcome) : state_(std::move(outcome)) {}

  std::variant<Response, Step, Blocking, std::shared_ptr<ExternalOutcome>> state_;
};

/// The meeting point of an outcome delivered by another thread and the
/// server waiting for it. Shared by both sides; every member is thread-safe.
///
/// The waiter runs exactly once, with the outcome, unless the wait is
/// abandoned first (the server shutting down): then the waiter is dropped
/// without being called, the cancel hook runs, and a later outcome is
/// dropped too.
class ExternalOutcome {
 public:
  using Waiter = UniqueFunction<void(PendingResponse)>;
  using Cancel = UniqueFunction<void()>;

  ExternalOutcome() = default;
  ExternalOutcome(const ExternalOutcome&) = delete;
  ExternalOutcome& operator=(const ExternalOutcome&) = delete;

  /// What to do if the wait is abandoned before the outcome came (cancel the
  /// foreign work). Set it before handing the outcome to the server.
  void on_cancel(Cancel cancel);

  /// Delivers the outcome (the first call counts). The waiter, when there is
  /// one, runs on the calling thread before this returns.
  void complete(PendingResponse next);

  /// Sets the waiter; it runs at once, on this thread, when the outcome is
  /// already there. It runs with this object's lock held, so it must only
  /// hand the outcome on (post it), never call back into this object.
  void wait(Waiter waiter);

  /// Drops the waiter uncalled and runs the cancel hook, unless the outcome
  /// was already handed to the waiter. Whether it cancelled.
  bool abandon();

  /// Hands `substitute` to the waiter in place of the outcome and runs the
  /// cancel hook, unless the outcome was handed over already (or there is
  /// no waiter yet): for a waiter that gives up but must still be resumed.
  /// Whether it interrupted.
  bool interrupt(PendingResponse substitute);

 private:
  std::mutex mutex_;
  std::optional<PendingResponse> outcome_;
  Waiter waiter_;
  Cancel cancel_;
  bool finished_ = false;  // the waiter ran, or the wait was abandoned
};

/// Blocks the calling thread until `outcome` is delivered, and returns it:
/// for tests and tools that run computations inline.
PendingResponse wait_here(ExternalOutcome& outcome);

/// Turns the response a computation finishes with into another.
using ResponseMap = UniqueFunction<Response(Response)>;

/// The computation with `map` applied to its response, wherever that comes
/// from: at once when it is ready, else after the step, the blocking job's
/// continuation or the outcome of another thread (then on a worker, not on
/// that thread). Abandoning or interrupting the result does the same to the
/// outcome it waits for.
PendingResponse map_response(PendingResponse pending, ResponseMap map);

/// True inside a blocking job whose server is shutting down: a job that
/// waits for something open-ended polls this and gives up, so that shutdown
/// need not wait for it.
bool blocking_job_should_stop() noexcept;

}  // namespace ombrel
