/*
 * Connects to Redis over a unix socket, TCP or TLS and hides which one is used behind Stream.
 * start_connect starts the asynchronous connect (resolving first for TCP and TLS, then the TLS
 * handshake) and returns the stream at once, so the caller can close it to abort. Plain streams
 * can lend their descriptor out through park and take it back through unpark, which TLS streams
 * refuse.
 */
#include "core/redis/stream.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <optional>

namespace ombrel::redis {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

template <class Socket>
class PlainStream final : public Stream {
 public:
  explicit PlainStream(asio::io_context& io) : socket(io) {}
  void read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    socket.async_read_some(buffer, std::move(handler));
  }
  void write_all(asio::const_buffer buffer, IoHandler handler) override {
    asio::async_write(socket, buffer, std::move(handler));
  }
  int plain_fd() override { return socket.native_handle(); }
  // release drops the socket's protocol, so it is recorded first from the local endpoint; assign
  // needs it to take the descriptor back.
  int park() override {
    error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec) return -1;
    protocol.emplace(local.protocol());
    // After release the socket no longer owns or closes the descriptor; it is the caller's until
    // unpark.
    const int fd = socket.release(ec);
    return ec ? -1 : fd;
  }
  bool unpark(int fd) override {
    error_code ec;
    if (protocol) socket.assign(*protocol, fd, ec);
    return protocol && !ec;
  }
  Socket socket;

 private:
  void close_socket() override {
    error_code ignored;
    socket.close(ignored);
  }
  std::optional<typename Socket::protocol_type> protocol;  // kept at a park, to take the descriptor back
};

class TlsStream final : public Stream {
 public:
  TlsStream(asio::io_context& io, asio::ssl::context& context) : stream(io, context) {}
  void read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    stream.async_read_some(buffer, std::move(handler));
  }
  void write_all(asio::const_buffer buffer, IoHandler handler) override {
    asio::async_write(stream, buffer, std::move(handler));
  }
  int plain_fd() override { return -1; }
  int park() override { return -1; }
  bool unpark(int) override { return false; }
  asio::ssl::stream<asio::ip::tcp::socket> stream;

 private:
  void close_socket() override {
    error_code ignored;
    // Closes the TCP socket under the TLS layer, with no TLS shutdown exchange.
    stream.lowest_layer().close(ignored);
  }
};

// True for an IPv4 or IPv6 literal, which TLS server name indication must not carry.
bool is_ip_address(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

using Done = std::function<void(const error_code&)>;

// `owner` keeps the socket alive while the resolver and the connect run.
template <class Socket>
void resolve_then_connect(asio::io_context& io, const Endpoint& endpoint, std::shared_ptr<Stream> owner,
                          Socket& socket, Done then) {
  // The resolver's shared_ptr is captured by its own handler, which keeps it alive until the
  // lookup ends.
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(io);
  resolver->async_resolve(
      endpoint.host, std::to_string(endpoint.port),
      [resolver, owner, &socket, then = std::move(then)](const error_code& ec, auto results) mutable {
        if (ec) return then(ec);
        // Closing the stream does not stop the lookup, and async_connect would open the socket
        // again, so a stream closed in the meantime ends here with operation_aborted.
        if (owner->closed()) return then(asio::error::operation_aborted);
        // async_connect tries each resolved address in turn until one accepts.
        asio::async_connect(socket, results, [owner, then = std::move(then)](const error_code& ec, const auto&) {
          then(ec);
        });
      });
}

}  // namespace

std::string prepare_tls(asio::ssl::context& tls, const Endpoint& endpoint) {
  error_code ec;
  tls.set_verify_mode(asio::ssl::verify_peer, ec);
  if (!ec) {
    // The first failure ends the chain: no CA paths are loaded if setting peer verification
    // failed.
    if (endpoint.ca_file.empty()) tls.set_default_verify_paths(ec);
    else tls.load_verify_file(endpoint.ca_file, ec);
  }
  return ec ? "cannot load the TLS certificate authorities: " + ec.message() : std::string();
}

std::shared_ptr<Stream> start_connect(asio::io_context& io, const Endpoint& endpoint, asio::ssl::context& tls,
                                      Done done) {
  switch (endpoint.transport) {
    case Endpoint::Transport::unix_socket: {
      auto plain = std::make_shared<PlainStream<asio::local::stream_protocol::socket>>(io);
      plain->socket.async_connect(asio::local::stream_protocol::endpoint(endpoint.path),
                                  [plain, done = std::move(done)](const error_code& ec) { done(ec); });
      return plain;
    }
    case Endpoint::Transport::tcp: {
      auto plain = std::make_shared<PlainStream<asio::ip::tcp::socket>>(io);
      resolve_then_connect(io, endpoint, plain, plain->socket, [plain, done = std::move(done)](const error_code& ec) {
        // TCP_NODELAY sends each small pipelined write at once instead of letting Nagle's
        // algorithm hold it back.
        if (!ec) plain->socket.set_option(asio::ip::tcp::no_delay(true));
        done(ec);
      });
      return plain;
    }
    case Endpoint::Transport::tls:
      break;
  }
  auto secure = std::make_shared<TlsStream>(io, tls);
  if (!is_ip_address(endpoint.host)) SSL_set_tlsext_host_name(secure->stream.native_handle(), endpoint.host.c_str());
  // Rejects the handshake unless the server's certificate names endpoint.host, on top of the chain
  // check that prepare_tls set up.
  secure->stream.set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
  resolve_then_connect(io, endpoint, secure, secure->stream.lowest_layer(),
                       [secure, done = std::move(done)](const error_code& ec) {
                         if (ec) return done(ec);
                         // A close that comes after the connect succeeded leaves ec clear, so the
                         // flag is checked before the handshake starts.
                         if (secure->closed()) return done(asio::error::operation_aborted);
                         secure->stream.lowest_layer().set_option(asio::ip::tcp::no_delay(true));
                         secure->stream.async_handshake(asio::ssl::stream_base::client,
                                                        [secure, done](const error_code& ec) { done(ec); });
                       });
  return secure;
}

}  // namespace ombrel::redis
