#pragma once
// The WebSocket routes of an App, built without Boost: the table itself is
// the server's ConnectionUpgrade (route_table.hpp), the App only carries it.

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "core/app/app.hpp"
#include "core/websocket/connection.hpp"

namespace ombrel {

/// Adds a route to `app.upgrades`: a new table with the routes of the
/// current one (a server that copied the App keeps serving the old one),
/// then `pattern` (parameters as for HTTP routes) with `handler`.
void add_websocket_route(App& app, std::string_view pattern, WebSocketRouteOptions options,
                         std::shared_ptr<const WebSocketHandler> handler);

/// The handlers of `app`'s WebSocket routes that nothing else holds (no
/// server serving a copy of them): what the App itself keeps alive.
std::vector<const WebSocketHandler*> websocket_handlers_held_alone(const App& app);

/// After SIGINT or SIGTERM every open WebSocket is sent close 1001; this
/// waits, at most `grace`, until they all ended, so that the runtime is not
/// stopped under their close frames. Whether none is left. Returns at once
/// in a process that has none.
bool wait_for_websockets_to_close(std::chrono::milliseconds grace);

}  // namespace ombrel
