/*
 * Decides which HTTP requests the WebSocket route table takes over, and serves them. take_over
 * reads the request the parser has already read and matches its path against the routes in
 * registration order. It then either answers 426, 404 or a handshake refusal through refuse, or
 * hands the socket, the parsed request and the matched route to serve_websocket.
 * add_websocket_route builds a fresh shared table on each call rather than editing the one in
 * app.upgrades. websocket_handlers_held_alone reads use counts on those tables to find the
 * handlers that no server copy shares.
 */
#include "core/websocket/route_table.hpp"

#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/server/listen_options.hpp"
#include "core/server/request_handling.hpp"
#include "core/server/wire.hpp"
#include "core/websocket/handshake.hpp"
#include "core/websocket/routes.hpp"
#include "core/websocket/session.hpp"

namespace ombrel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string_view view(boost::beast::string_view text) { return {text.data(), text.size()}; }

HeaderList collect_headers(const WireRequest& request) {
  HeaderList headers;
  for (const auto& field : request) add_request_header(headers, view(field.name_string()), view(field.value()));
  return headers;
}

bool http_route_matches(const Router& routes, const std::vector<std::string_view>& parts) {
  for (const Route& route : routes.routes()) {
    if (match_segments(route.segments, parts)) return true;
  }
  return false;
}

// Wraps the single Upgrade value in a list so that asks_websocket, which takes a HeaderList, can
// judge it.
HeaderList upgrade_field(std::string_view value) { return HeaderList{{"upgrade", std::string(value)}}; }

// What a plain request to a WebSocket path is told to do instead.
HeaderList upgrade_needed() { return HeaderList{{"upgrade", "websocket"}}; }

// Answers `status` (with the fields a client needs to try again) and ends
// the connection.
Awaitable<void> refuse(tcp::socket& socket, std::uint16_t status, HeaderList headers) {
  WireResponse refusal;
  refusal.status = status;
  refusal.headers = std::move(headers);
  std::string head;
  // The head says Connection: close because the socket is shut right after. The write's result is
  // ignored: the socket is closed either way.
  append_response_head(head, refusal, cached_http_date(), ConnectionHeader::close);
  (void)co_await asio::async_write(socket, asio::buffer(head), as_tuple_awaitable);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

const WebSocketRoute* WebSocketRoutes::match(std::string_view path, TextMap& params) const {
  const auto parts = split_path(path);
  for (const WebSocketRoute& route : routes) {
    // When no route matches, params is left as the caller passed it. When two routes both match a
    // path, the one added first wins.
    if (auto found = match_segments(route.segments, parts)) {
      params = std::move(*found);
      return &route;
    }
  }
  return nullptr;
}

Awaitable<bool> WebSocketRoutes::take_over(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                           RequestParser& parser, const Router& http_routes,
                                           const ListenOptions& options, std::string_view peer) const {
  const WireRequest& wire = parser.get();
  const auto upgrade = wire.find(boost::beast::http::field::upgrade);
  // A request counts as upgrading only when it has an Upgrade field and asks_websocket accepts its
  // value.
  const bool upgrading = upgrade != wire.end() && asks_websocket(upgrade_field(view(upgrade->value())));
  const RequestTarget target = split_target(view(wire.target()));
  TextMap params;
  const WebSocketRoute* route = match(target.path, params);
  if (!upgrading) {
    // Only a path no HTTP route serves learns that it wants an upgrade.
    if (route == nullptr || http_route_matches(http_routes, split_path(target.path))) co_return false;
    print_websocket_line(options.access_log, peer, view(wire.method_string()), target.path, 426, 0);
    co_await refuse(socket, 426, upgrade_needed());
    co_return true;
  }
  const std::string method(view(wire.method_string()));
  if (route == nullptr) {
    print_websocket_line(options.access_log, peer, method, target.path, 404, 0);
    co_await refuse(socket, 404, HeaderList());
    co_return true;
  }
  HeaderList headers = collect_headers(wire);
  // A refusal whose names_version is set adds sec-websocket-version: 13, so the client can retry
  // with that version.
  if (const auto refusal = check_handshake(method, wire.version(), headers, route->options.origins)) {
    print_websocket_line(options.access_log, peer, method, target.path, refusal->status, 0);
    HeaderList extra;
    if (refusal->names_version) extra.emplace_back("sec-websocket-version", "13");
    co_await refuse(socket, refusal->status, std::move(extra));
    co_return true;
  }
  // A client sends nothing before the handshake's answer (RFC 6455 4.1), so
  // the HTTP read buffer holds nothing of use; it is freed for the life of
  // the socket.
  buffer.clear();
  buffer.shrink_to_fit();
  // The body is empty because the handshake request carries none.
  Request request = make_request(method, target, std::move(headers), std::string(), options.failures);
  request.params = std::move(params);
  // The socket is moved out here, and parser.release() hands the parsed request to the session for
  // Beast's accept.
  co_await serve_websocket(std::move(socket), parser.release(), std::move(request), *route, options,
                           std::string(peer));
  co_return true;
}

std::vector<const WebSocketHandler*> websocket_handlers_held_alone(const App& app) {
  std::vector<const WebSocketHandler*> held;
  const auto* table = dynamic_cast<const WebSocketRoutes*>(app.upgrades.get());
  if (table == nullptr || app.upgrades.use_count() != 1) return held;  // a server serves this table too
  for (const WebSocketRoute& route : table->routes) {
    // A use count of 1 means only this table's route holds the handler.
    if (route.handler.use_count() == 1) held.push_back(route.handler.get());
  }
  return held;
}

void add_websocket_route(App& app, std::string_view pattern, WebSocketRouteOptions options,
                         std::shared_ptr<const WebSocketHandler> handler) {
  auto table = std::make_shared<WebSocketRoutes>();
  // Copying the routes leaves the old table unchanged for any server still holding it. An upgrade
  // in app.upgrades that is not a WebSocketRoutes is replaced, and nothing of it is kept.
  if (const auto* current = dynamic_cast<const WebSocketRoutes*>(app.upgrades.get())) table->routes = current->routes;
  table->routes.push_back(WebSocketRoute{parse_pattern(pattern), std::move(options), std::move(handler)});
  app.upgrades = std::move(table);
}

}  // namespace ombrel
