#pragma once
// Per-server settings shared by every connection.

namespace ombrel {

struct ListenOptions {
  /// Add the fingerprint headers to every response.
  bool fingerprint = false;
};

}  // namespace ombrel
