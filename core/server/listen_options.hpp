#pragma once
// Per-server settings shared by every connection.

#include <cstdint>

#include "core/server/read_limits.hpp"
#include "core/server/terminal.hpp"

namespace ombrel {

struct ListenOptions {
  /// Add the fingerprint headers to every response.
  bool fingerprint = false;
  /// How each request is logged on standard output.
  AccessLog access_log = AccessLog::color;

  /// Bind with SO_REUSEPORT, so that several processes serve one port.
  bool reuse_port = false;
  /// The body limit and the timeouts of reading each request.
  ReadLimits limits;
  /// The most connections open at once, off at 0; at the cap, accepting
  /// pauses.
  std::uint64_t max_connections = 0;
};

}  // namespace ombrel
