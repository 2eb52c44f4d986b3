#pragma once
// Per-server settings shared by every connection.

#include "core/server/terminal.hpp"

namespace ombrel {

struct ListenOptions {
  /// Add the fingerprint headers to every response.
  bool fingerprint = false;
  /// How each request is logged on standard output.
  AccessLog access_log = AccessLog::color;
};

}  // namespace ombrel
