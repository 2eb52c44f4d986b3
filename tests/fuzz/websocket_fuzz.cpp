// Frames as a WebSocket peer sends them, after an accepted handshake: the
// input's first byte picks the route's options (permessage-deflate, a small
// or a large message limit), the rest is the byte stream of the client,
// which then stops sending. The session runs on a socket pair with an
// echoing handler. Checks: the session always ends (its peer is gone), the
// handler is told of the end exactly once, and every message it was handed
// is within the route's limit and, for text, valid UTF-8.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/base/utf8.hpp"
#include "core/server/request_handling.hpp"
#include "core/websocket/session.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace ombrel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Outcome {
  std::size_t closes = 0;
  std::size_t largest = 0;
  bool invalid_text = false;
};

class EchoSink final : public WebSocketSink {
 public:
  EchoSink(std::weak_ptr<WebSocketConnection> connection, Outcome& outcome)
      : connection_(std::move(connection)), outcome_(outcome) {}
  void message(std::string data, bool text) override {
    outcome_.largest = std::max(outcome_.largest, data.size());
    if (text && !is_valid_utf8(data)) outcome_.invalid_text = true;
    if (auto connection = connection_.lock()) {
      (void)connection->send(std::make_shared<const OutgoingMessage>(OutgoingMessage{std::move(data), text}));
    }
  }
  void closed(std::uint16_t, std::string) override { ++outcome_.closes; }
  void writable() override {}

 private:
  std::weak_ptr<WebSocketConnection> connection_;
  Outcome& outcome_;
};

class EchoHandler final : public WebSocketHandler {
 public:
  explicit EchoHandler(Outcome& outcome) : outcome_(outcome) {}
  std::shared_ptr<WebSocketSink> open(Request, std::shared_ptr<WebSocketConnection> connection) const override {
    FUZZ_CHECK(!connection->accept(std::nullopt, {}));
    return std::make_shared<EchoSink>(connection, outcome_);
  }

 private:
  Outcome& outcome_;
};

WireRequest handshake() {
  WireRequest request{boost::beast::http::verb::get, "/", 11};
  request.set("host", "fuzz");
  request.set("upgrade", "websocket");
  request.set("connection", "Upgrade");
  request.set("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ==");
  request.set("sec-websocket-version", "13");
  return request;
}

}  // namespace
}  // namespace ombrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ombrel;
  if (size == 0 || size > 48 * 1024) return 0;  // the client writes it all before the server reads
  const std::uint8_t choice = data[0];
  const ombrel::fuzz::ExactCopy frames(ombrel::fuzz::whole_input(data + 1, size - 1));

  int pair[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
  const int buffer_size = 1 << 20;
  (void)::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
  (void)::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
  const std::string_view stream = frames.view();
  FUZZ_CHECK(::write(pair[1], stream.data(), stream.size()) == static_cast<ssize_t>(stream.size()));
  ::shutdown(pair[1], SHUT_WR);

  Outcome outcome;
  WebSocketRoute route;
  route.options.compression = (choice & 1) != 0;
  route.options.max_message_bytes = (choice & 2) != 0 ? 64 : 1024 * 1024;
  route.handler = std::make_shared<const EchoHandler>(outcome);
  ListenOptions options;
  options.access_log = AccessLog::off;
  options.websocket_ping_ms = 0;
  options.websocket_send_buffer_bytes = 1024 * 1024;
  {
    boost::asio::io_context io(1);
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.assign(boost::asio::ip::tcp::v4(), pair[0], error);
    FUZZ_CHECK(!error);
    Request request("GET", "/", {}, "");
    boost::asio::co_spawn(io, serve_websocket(std::move(socket), handshake(), std::move(request), route, options, "fuzz"),
                          boost::asio::detached);
    io.run();  // returns once the session ended: a hang is a finding
  }
  ::close(pair[1]);
  FUZZ_CHECK(outcome.closes == 1);
  FUZZ_CHECK(outcome.largest <= route.options.max_message_bytes);
  FUZZ_CHECK(!outcome.invalid_text);
  return 0;
}
