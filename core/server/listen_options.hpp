#pragma once
// Per-server settings shared by every connection.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "core/app/app.hpp"
#include "core/base/error.hpp"
#include "core/compression/negotiate.hpp"
#include "core/server/metrics.hpp"
#include "core/server/read_limits.hpp"
#include "core/server/terminal.hpp"

namespace ombrel {

class ConnectionUpgrade;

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
  /// What handlers do with an exception besides answering it: print its
  /// traceback ("server.error_log"), hide its text ("server.error_detail").
  FailurePolicy failures;
  /// How long running handlers and streams get to finish after SIGINT or
  /// SIGTERM; then producers are closed and connections ended.
  std::uint64_t shutdown_grace_ms = 2000;
  /// How much of an uploaded file stays in memory before it goes to a
  /// temporary file ("server.upload_spool_bytes").
  std::uint64_t upload_spool_bytes = 1024 * 1024;
  /// Where uploads' temporary files go ("server.upload_dir"); empty: the
  /// system's temporary directory.
  std::string upload_dir;
  /// Which answers go out compressed, and how ("server.compression",
  /// "server.compression_min_bytes", "server.compression_level").
  CompressionPolicy compression;
  /// The App's CORS policy (not a setting: `App.cors`); none without one.
  std::shared_ptr<const CorsPolicy> cors;
  /// The run's metrics when the App asked for them (`App.metrics`).
  std::shared_ptr<Metrics> metrics;
  /// The App's WebSocket routes (`App.websocket`); none: every request is
  /// plain HTTP, as if the feature did not exist.
  std::shared_ptr<const ConnectionUpgrade> upgrades;
  /// Unsent bytes a WebSocket may hold before `send` waits (and before a
  /// topic subscriber that lags further is closed).
  std::uint64_t websocket_send_buffer_bytes = 1024 * 1024;
  /// How often a quiet WebSocket is pinged; silent for twice this long, it
  /// is closed. 0: no pings, no silence limit.
  std::uint64_t websocket_ping_ms = 20000;
  /// The Redis that carries topics between processes ("server.pubsub_url");
  /// empty: topics stay in this process.
  std::string pubsub_url;
  /// Put before each topic's channel name ("cache.prefix", as for keys).
  std::string pubsub_prefix = "ombrel:";
  /// The CAs a rediss:// pubsub server's certificate must chain to
  /// ("cache.tls_ca_file", as for the cache); empty: the system's.
  std::string pubsub_ca_file;
};

/// The options a server of `app` runs with, read from its settings
/// ("fingerprint.enabled", "server.access_log", "server.error_log",
/// "server.error_detail", the limits, compression, the WebSocket and topic settings); an unknown value of a named choice is
/// an error. The one reading of them, for `listen` and for answers without a
/// socket alike.
std::variant<ListenOptions, Error> listen_options(const App& app);

}  // namespace ombrel
