#pragma once
// Runs a handler's pending computation on the server's executors: steps that
// may block on the worker that has the connection, blocking jobs on the
// pool, outcomes of other threads without a thread waiting. Server sources
// only (Boost).

#include "core/http/pending_response.hpp"
#include "core/http/response.hpp"
#include "core/server/awaitable.hpp"

namespace ombrel {

/// Where a step runs.
enum class StepPlace {
  /// On the calling coroutine's executor (a strand stays held meanwhile).
  here,
  /// On any worker of the server, off the caller's strand; the coroutine
  /// resumes on its own executor. For a step that may block while other
  /// work of the same strand must go on (keep-alive writes of a stream).
  any_worker,
};

/// Runs the computation's steps until its response is there; the worker
/// serves other connections whenever a step waits. A cancelled wait for an
/// outcome of another thread resumes with the fallback 500.
Awaitable<Response> finish_pending(PendingResponse pending, StepPlace place = StepPlace::here);

}  // namespace ombrel
