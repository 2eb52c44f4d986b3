#pragma once
// Runs a handler's pending computation on the server's executors: steps that
// may block on the worker that has the connection, blocking jobs on the
// pool, outcomes of other threads without a thread waiting. Server sources
// only (Boost).

#include "core/http/pending_response.hpp"
#include "core/http/response.hpp"
#include "core/server/awaitable.hpp"

namespace ombrel {

/// Runs the computation's steps until its response is there; the worker
/// serves other connections whenever a step waits. A cancelled wait for an
/// outcome of another thread resumes with the fallback 500.
Awaitable<Response> finish_pending(PendingResponse pending);

}  // namespace ombrel
