#pragma once
// The application: a route table and its own settings store, and the two
// ways to serve it. No Boost here; the asynchronous operations are run on a
// server runtime (see server_run.hpp) or awaited by server code.

#include <cstdint>
#include <string>

#include "core/asio_fwd.hpp"
#include "core/router.hpp"
#include "core/server_options.hpp"
#include "core/settings.hpp"

namespace ombrel {

struct App {
  Router router;
  /// Private to this App; the server reads "fingerprint.enabled" from it.
  Settings settings;

  /// The options a server of this App runs with.
  ListenOptions listen_options() const;

  /// Serves the App on host:port until shutdown; an address that is not
  /// numeric is returned as its error, nothing bound. The App must outlive it.
  Awaitable<ListenResult> listen_host_port(std::string host, std::uint16_t port) const;
  /// Serves a copy of the route table with `listen_options()` until shutdown.
  Awaitable<ListenResult> listen(TcpAddress address) const;
};

}  // namespace ombrel
