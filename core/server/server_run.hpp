#pragma once
// One server running on a runtime of its own: an io_context run by worker
// threads, and a pool of threads for blocking jobs. This is how code without
// Boost (the Python bindings) starts and stops a server.
//
// Typical use, from a thread that polls:
//
//   auto started = ServerRun::start(app_copy, host, port);
//   if (auto* error = std::get_if<Error>(&started)) ...;     // runtime not built
//   auto& run = std::get<0>(started);
//   while (!run->wait_finished(50ms)) { ...check signals...; if (stop) break; }
//   run->abort_and_shutdown();                              // always; idempotent
//   ServerOutcome outcome = *run->outcome();
//
// Shutting down stops the io_context, lets no further blocking job start, and
// waits up to `RunOptions::shutdown_grace` for the worker and pool threads to
// leave whatever handler step or job they are in. Threads that have not left
// by then (a handler that never returns, or one waiting for a lock the caller
// holds) are left behind with the runtime's memory: a bounded leak instead of
// a hang. Callers that hold a lock handlers need (the interpreter lock)
// should release it around `abort_and_shutdown`, so the grace is rarely used.
// Tasks still pending (open connections, their handler continuations) are
// destroyed on the calling thread after the threads are gone.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/app/app.hpp"
#include "core/base/error.hpp"

namespace ombrel {

struct RunOptions {
  /// Threads running connections and handler steps; 0 means the App's
  /// setting "server.threads", else `default_worker_threads()`.
  unsigned worker_threads = 0;
  /// Most threads the blocking pool starts (it starts them as jobs and
  /// blocking handler steps need them); 0 means the App's setting
  /// "server.blocking_threads", else 40.
  unsigned blocking_threads = 0;
  /// How long `abort_and_shutdown` waits for threads busy in a handler.
  std::chrono::milliseconds shutdown_grace{10'000};
};

/// The worker count a server gets by default.
unsigned default_worker_threads() noexcept;

struct ServerOutcome {
  enum class Kind {
    /// Stopped by SIGINT or SIGTERM.
    success,
    /// Ended with `error` (invalid address, bind or accept failure).
    failed,
    /// An exception escaped the server task; `crash` holds its text.
    crashed,
    /// Aborted by its owner before it ended by itself.
    cancelled,
  };
  Kind kind = Kind::cancelled;
  std::optional<Error> error;
  std::string crash;
};

/// Spare workers (threads started for handlers that block) running now in
/// this process, over every run.
std::uint64_t spare_workers_in_use() noexcept;

class ServerRun {
 public:
  /// Builds the runtime and starts `listen_app(app, host, port)` on it.
  /// Fails only when the runtime cannot be built ("ombrel server runtime: ...").
  static std::variant<std::unique_ptr<ServerRun>, Error> start(App app, std::string host, std::uint16_t port,
                                                               RunOptions options = {});

  ServerRun(const ServerRun&) = delete;
  ServerRun& operator=(const ServerRun&) = delete;
  /// Shuts down if still running.
  ~ServerRun();

  /// The server task has ended by itself.
  bool finished() const noexcept;
  /// Waits at most `timeout` for the server task to end; whether it has.
  bool wait_finished(std::chrono::milliseconds timeout);
  /// The bound port (the real one for port 0) once the listener is bound, or
  /// nothing if binding failed or `timeout` passed first.
  std::optional<std::uint16_t> wait_bound_port(std::chrono::milliseconds timeout);

  /// How it ended: set once the task has finished or the run was shut down.
  std::optional<ServerOutcome> outcome() const;

  /// Prints the server's shutdown line unless the server already did: for
  /// a stop by signal that the server may not have seen, its workers all
  /// busy in handlers.
  void announce_shutdown();

  /// Cancels the server task, stops the runtime and joins its threads within
  /// the grace (see above). Idempotent, callable from any thread; true when
  /// every thread was joined. On one of its own worker threads nothing can
  /// be waited for: the threads are left to end on their own.
  bool abort_and_shutdown();

  /// The runtime (opaque; its threads get a pointer to it).
  struct State;

 private:
  struct Status;
  struct StateDeleter {
    void operator()(State* state) const noexcept;
  };
  ServerRun(std::shared_ptr<Status> status, std::unique_ptr<State, StateDeleter> state);

  std::shared_ptr<Status> status_;
  std::mutex shutdown_mutex_;
  std::unique_ptr<State, StateDeleter> state_;  // null once shut down
  std::chrono::milliseconds shutdown_grace_{};
  bool joined_all_ = true;
};

}  // namespace ombrel
