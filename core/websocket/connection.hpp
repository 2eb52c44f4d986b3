#pragma once
// What a WebSocket handler and its connection say to each other, with no
// sockets in sight: the bindings implement the handler and the sink, the
// session (session.hpp) implements the connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http/request.hpp"

namespace ombrel {

/// One message to send, shared by every queue it is written from (a
/// publish to many subscribers copies it once).
struct OutgoingMessage {
  std::string payload;
  /// A text frame; else binary.
  bool text = true;
};

/// Close codes the server itself uses.
namespace close_code {
/// The handler returned, or closed without saying why.
inline constexpr std::uint16_t normal = 1000;
/// The server is shutting down.
inline constexpr std::uint16_t going_away = 1001;
/// A topic subscriber fell further behind than its send buffer allows.
inline constexpr std::uint16_t policy = 1008;
/// The handler raised.
inline constexpr std::uint16_t internal_error = 1011;
/// No close frame: the connection dropped (never sent on the wire).
inline constexpr std::uint16_t abnormal = 1006;
}  // namespace close_code

/// Where the session hands what the peer did. Called on the session's
/// threads, never with the interpreter lock; implementations only queue.
class WebSocketSink {
 public:
  virtual ~WebSocketSink() = default;
  /// A whole message from the peer.
  virtual void message(std::string data, bool text) = 0;
  /// The connection is over (exactly once, however it ended): the peer's
  /// close code, the one the server closed with, or 1006 when it dropped.
  virtual void closed(std::uint16_t code, std::string reason) = 0;
  /// The unsent bytes fell back under the send buffer after a `send` that
  /// answered `over_bound`.
  virtual void writable() = 0;
};

/// What `WebSocketConnection::send` did with a message.
enum class SendOutcome {
  /// Queued; more may follow at once.
  queued,
  /// Queued, but the unsent bytes passed the send buffer: wait for
  /// `writable` before the next.
  over_bound,
  /// Dropped: the connection is closing or closed.
  closed,
};

/// The handler's side of one connection. Every member is thread-safe and
/// never blocks on I/O.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  /// Completes the handshake, naming `subprotocol` (one the client offered
  /// and the route lists) and adding `headers`. The error's text when the
  /// subprotocol is not such a one or the handshake was settled already.
  virtual std::optional<std::string> accept(std::optional<std::string> subprotocol, HeaderList headers) = 0;
  /// Answers the handshake with `status` instead (no WebSocket); ignored
  /// once accepted.
  virtual void refuse(std::uint16_t status) = 0;
  virtual SendOutcome send(std::shared_ptr<const OutgoingMessage> message) = 0;
  /// Sends what is queued, then the close frame; the first close counts.
  virtual void close(std::uint16_t code, std::string reason) = 0;
  /// The handler raised: prints its failure line with `detail` (a
  /// traceback) and closes with 1011, or answers 500 before the handshake.
  virtual void fail(std::string detail) = 0;
  /// The handler took `bytes` of received messages: reading goes on once
  /// little enough waits unread.
  virtual void consumed(std::size_t bytes) = 0;
  /// Topic membership, dropped when the connection closes. Whether it
  /// changed anything (false after close, too).
  virtual bool subscribe(const std::string& topic) = 0;
  virtual bool unsubscribe(const std::string& topic) = 0;
};

/// A route's target: starts the handler of a connection whose handshake
/// passed the server's checks (on a server thread, once per connection)
/// and returns where the session hands the peer's messages. The handler
/// settles the handshake through `connection` later, from any thread.
class WebSocketHandler {
 public:
  virtual ~WebSocketHandler() = default;
  virtual std::shared_ptr<WebSocketSink> open(Request request,
                                              std::shared_ptr<WebSocketConnection> connection) const = 0;
};

/// How a route's connections run.
struct WebSocketRouteOptions {
  /// A larger message closes the connection with 1009.
  std::uint64_t max_message_bytes = 1024 * 1024;
  /// Offer permessage-deflate (bounded window and memory level).
  bool compression = false;
  /// The subprotocols a handler may accept, in no order.
  std::vector<std::string> subprotocols;
  /// When set, a handshake whose Origin is not one of these answers 403.
  std::optional<std::vector<std::string>> origins;
};

}  // namespace ombrel
