#pragma once
// The HTTP/1.1 server: the listener, one task per connection, and the work
// done for each request. Server sources only (Boost); the Python bindings use
// server_run.hpp instead.
//
// Each connection is a coroutine that reads a request's head, finds its
// route, reads the body as the route takes it, hands the request to
// `handle_request` and writes what comes back; what to answer is decided by
// the router and by `to_wire_response` (wire.hpp), which never touch a socket.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <boost/beast/http/message.hpp>

#include "core/base/error.hpp"
#include "core/http/fingerprint.hpp"
#include "core/http/router.hpp"
#include "core/server/awaitable.hpp"
#include "core/server/listen_options.hpp"
#include "core/server/request_parser.hpp"
#include "core/server/terminal.hpp"
#include "core/server/wire.hpp"

namespace ombrel {

/// host + ":" + port read as a numeric socket address: "a.b.c.d" or "[IPv6]".
/// No name lookup; anything else is 'invalid address: invalid socket address syntax'.
std::variant<TcpAddress, Error> parse_addr(std::string_view host, std::uint16_t port);

/// `listen_with` with the default options.
Awaitable<ListenResult> listen(Router router, TcpAddress address);

/// Binds `address` and serves connections until SIGINT or SIGTERM (nothing
/// returned) or until binding or accepting fails (its `Io` error). Connections
/// still open at shutdown are left to the runtime's owner. Run it on a plain
/// io_context executor, not a strand: connections take that executor.
/// An io_context holding a BoundPortObserver (runtime.hpp) is told the port.
Awaitable<ListenResult> listen_with(Router router, TcpAddress address, ListenOptions options);

/// The access-log line of a streamed response, printed when its body ends.
struct StreamLogLine {
  std::string method;
  std::string path;
  std::uint16_t status = 0;
  std::chrono::steady_clock::time_point started;
};

/// The method and path of a request as its head has them, for the log line:
/// views into the head, which outlives the request's handling.
struct RequestLine {
  std::string_view method;
  std::string_view path;
};

/// The work for one request, its route found from its head: calls the
/// route, adds the fingerprint and CORS headers when asked, prints the
/// access-log line, and returns what goes on the wire. Never fails. For a
/// streamed response given a `stream_line`, the line is filled in there
/// instead, to be printed when the body ends.
Awaitable<WireResponse> handle_request(Request request, RouteMatch match, RequestLine line, const Router& router,
                                       const ListenOptions& options, std::string_view peer,
                                       StreamLogLine* stream_line = nullptr);

/// Finishes at the first SIGINT or SIGTERM delivered after it started. When
/// Ctrl+C cannot be listened for, it says so in red and finishes at once;
/// when SIGTERM cannot, it says so and waits for Ctrl+C alone.
Awaitable<void> shutdown_signal();

}  // namespace ombrel
