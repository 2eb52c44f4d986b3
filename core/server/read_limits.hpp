#pragma once
// The bounds on reading one request off a connection.

#include <cstdint>

namespace ombrel {

/// What bounds the reading of one request, each bound off at 0. With a
/// timeout, the connection's handlers must run one at a time (a strand): the
/// read and its deadline race, and the loser is cancelled.
struct ReadLimits {
  /// How long a connection may wait without a request.
  std::uint64_t idle_timeout_ms = 0;
  /// How long a request head may take from its first byte to its end.
  std::uint64_t head_timeout_ms = 0;
  /// The longest wait for the next bytes of a request body: past it the
  /// answer is 408 and the connection closes.
  std::uint64_t body_timeout_ms = 0;
  /// The most body bytes a request may announce or send: beyond it the
  /// answer is 413 and the connection closes.
  std::uint64_t max_body_bytes = 0;

  bool has_timeouts() const noexcept { return idle_timeout_ms > 0 || head_timeout_ms > 0 || body_timeout_ms > 0; }
};

}  // namespace ombrel
