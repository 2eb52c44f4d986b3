#pragma once
// The application: a route table and its own settings store. Serving it is
// the server's business (core/server/app_listen.hpp), so this needs no Asio.

#include <memory>
#include <optional>
#include <string>

#include "core/http/cors.hpp"
#include "core/http/router.hpp"
#include "core/settings/settings.hpp"

namespace ombrel {

// Defined by the server (core/server/upgrade.hpp); an App only carries it.
class ConnectionUpgrade;

struct App {
  Router router;
  /// Private to this App; the server reads its options ("fingerprint.enabled") from it.
  Settings settings;
  /// Set by `App.cors`: preflights answered by the server, allowed origins'
  /// responses marked. None: no CORS handling at all.
  std::shared_ptr<const CorsPolicy> cors;
  /// Set by `App.metrics`: where the server serves its metrics page; none:
  /// nothing is counted.
  std::optional<std::string> metrics_path;
  /// Set by `App.websocket`: the routes of upgrade requests; none: the
  /// server treats every request as plain HTTP.
  std::shared_ptr<const ConnectionUpgrade> upgrades;
};

}  // namespace ombrel
