#pragma once
// A Redis client with an I/O thread of its own ("ombrel-redis") and one
// pipelined connection: commands from any number of threads go out on it in
// the order they arrive, and each batch of commands gets its replies back
// together, in one callback.
//
// The connection opens on the first call and again, after a failure, on the
// first call once the backoff (50 ms, doubling to 2 s) has passed; calls in
// between fail at once with the last failure's text. Every batch is bounded
// by the timeout: a connection that leaves a reply overdue is closed, which
// fails every batch still waiting on it. A reply the parser rejects closes
// the connection the same way.
//
// The replies of a batch are delivered on the thread that reads the
// connection: the I/O thread, or a caller of `call` waiting on a plain
// connection, which reads for every batch in flight (see client.cpp).
// Callbacks must be short and must not wait for anything (they run where
// every other reply is read).

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/base/unique_function.hpp"
#include "core/redis/endpoint.hpp"
#include "core/redis/reply.hpp"

namespace ombrel::redis {

struct ClientOptions {
  /// How long a batch may wait for its replies, connecting included.
  std::chrono::milliseconds timeout{200};
};

/// A batch's replies, one per command, or why there are none. Error replies
/// of single commands are replies, not failures.
struct Outcome {
  std::string failure;  // empty when the replies came
  std::vector<Reply> replies;

  bool ok() const noexcept { return failure.empty(); }
};

using Callback = UniqueFunction<void(Outcome)>;

class Client {
 public:
  Client(Endpoint endpoint, ClientOptions options);
  /// Fails whatever is still waiting, then stops the I/O thread.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Sends the batch; `done` runs on the I/O thread with its replies.
  void call_async(std::vector<Command> batch, Callback done);
  /// Sends the batch and waits for its replies on the calling thread (which
  /// should hold no lock that an I/O-thread callback needs).
  Outcome call(std::vector<Command> batch);

  const Endpoint& endpoint() const noexcept;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ombrel::redis
