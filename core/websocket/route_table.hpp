#pragma once
// The WebSocket routes a server serves: which requests they take over from
// HTTP, and what a plain request to one of their paths is answered. Server
// sources only (Boost).

#include <memory>
#include <vector>

#include "core/http/router.hpp"
#include "core/server/upgrade.hpp"
#include "core/websocket/connection.hpp"

namespace ombrel {

struct WebSocketRoute {
  std::vector<Segment> segments;
  WebSocketRouteOptions options;
  std::shared_ptr<const WebSocketHandler> handler;
};

class WebSocketRoutes final : public ConnectionUpgrade {
 public:
  std::vector<WebSocketRoute> routes;

  /// An upgrade request to one of the routes: checked, then served as a
  /// WebSocket; to none of them: 404. A plain request whose path only a
  /// WebSocket route matches: 426 naming the upgrade. Anything else: false.
  Awaitable<bool> take_over(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                            RequestParser& parser, const Router& http_routes, const ListenOptions& options,
                            std::string_view peer) const override;

  /// The route for `path` and its parameters, the first in registration order.
  const WebSocketRoute* match(std::string_view path, TextMap& params) const;
};

}  // namespace ombrel
