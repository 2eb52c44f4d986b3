#pragma once
// A protocol that takes a connection over from HTTP (WebSockets). The
// connection driver asks it about every request once its head is read; the
// protocol itself lives in its own folder and depends on the server, not
// the other way round. Server sources only (Boost).

#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/http/router.hpp"
#include "core/server/awaitable.hpp"
#include "core/server/request_parser.hpp"

namespace ombrel {

struct ListenOptions;

class ConnectionUpgrade {
 public:
  virtual ~ConnectionUpgrade() = default;

  /// Looks at a request read in full (an upgrade carries no body). True when
  /// it took the connection: it served it to its end (the socket, the
  /// buffer with what the client sent past the head, and the request are
  /// its own then), or it answered a plain request that only it could
  /// route. False leaves everything to the HTTP routes.
  virtual Awaitable<bool> take_over(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                    RequestParser& parser, const Router& http_routes, const ListenOptions& options,
                                    std::string_view peer) const = 0;
};

}  // namespace ombrel
