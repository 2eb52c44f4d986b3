#pragma once
// One WebSocket connection on Beast's websocket::stream, from the handshake
// the handler settles to the close. Server sources only (Boost).
//
// One reader keeps a read pending for the connection's whole life (Beast
// answers pings and sees the close only then); whatever is sent goes
// through the connection's queue, drained by one writer, so exactly one
// write is ever outstanding. Both run on the connection's strand; the
// handler's calls and publishes reach them from any thread through the
// queue and a wake-up posted to that strand.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "core/server/awaitable.hpp"
#include "core/server/listen_options.hpp"
#include "core/server/request_parser.hpp"
#include "core/websocket/route_table.hpp"

namespace ombrel {

/// Serves `socket`, whose request `wire` passed the handshake checks, with
/// `route`'s handler, which gets `request`. Ends when the connection does.
Awaitable<void> serve_websocket(boost::asio::ip::tcp::socket socket, WireRequest wire, Request request,
                                const WebSocketRoute& route, const ListenOptions& options, std::string peer);

/// The access-log line of a WebSocket request: one per socket, when it
/// closes (101 and its whole duration), or when its handshake was refused.
void print_websocket_line(AccessLog format, std::string_view peer, std::string_view method, std::string_view path,
                          std::uint16_t status, std::uint64_t elapsed_ms);

}  // namespace ombrel
