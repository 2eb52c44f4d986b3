#pragma once
// Per-server settings shared by every connection.

#include <cstdint>

#include "core/server/terminal.hpp"

namespace ombrel {

struct ListenOptions {
  /// Add the fingerprint headers to every response.
  bool fingerprint = false;
  /// How each request is logged on standard output.
  AccessLog access_log = AccessLog::color;

  /// Bind with SO_REUSEPORT, so that several processes serve one port.
  bool reuse_port = false;
  /// Limits, each off at 0. The most body bytes a request may announce or
  /// send: beyond it the answer is 413 and the connection closes.
  std::uint64_t max_body_bytes = 0;
  /// How long a request head may take from its first byte to its end.
  std::uint64_t head_timeout_ms = 0;
  /// How long a connection may wait without a request.
  std::uint64_t idle_timeout_ms = 0;
  /// The most connections open at once; at the cap, accepting pauses.
  std::uint64_t max_connections = 0;

  bool has_timeouts() const noexcept { return head_timeout_ms > 0 || idle_timeout_ms > 0; }
};

}  // namespace ombrel
