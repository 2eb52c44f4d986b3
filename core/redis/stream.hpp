#pragma once
// One connection's byte stream to Redis, whatever carries it (TCP, a unix
// socket, TLS), and its opening: shared by the command connection and the
// subscriber connection. Internal to core/redis (it shows Asio).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
#include <string>

#include "core/redis/endpoint.hpp"

namespace ombrel::redis {

using IoHandler = std::function<void(const boost::system::error_code&, std::size_t)>;

// Pending operations hold the stream (shared), so closing it never frees
// what an aborted operation still refers to.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual void read_some(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void write_all(boost::asio::const_buffer buffer, IoHandler handler) = 0;
  /// The socket callers may write to themselves once connected; -1 for TLS,
  /// whose state belongs to the I/O thread.
  virtual int plain_fd() = 0;
  /// Takes the plain socket out of the I/O thread's watch (no operation
  /// may be pending) and hands its descriptor over; -1 when it cannot
  /// (TLS), the stream then unchanged. `unpark` gives it back.
  virtual int park() = 0;
  virtual bool unpark(int fd) = 0;
  void close() {
    closed_ = true;
    close_socket();
  }
  bool closed() const noexcept { return closed_; }

 private:
  virtual void close_socket() = 0;
  bool closed_ = false;
};

/// Loads the certificate authorities a TLS endpoint's certificate must chain
/// to; the failure's text, empty when they loaded.
std::string prepare_tls(boost::asio::ssl::context& tls, const Endpoint& endpoint);

/// Starts connecting to `endpoint` (resolving, and the TLS handshake, on
/// the way; `tls` prepared for a TLS endpoint); `done` runs on `io` when
/// the stream is ready or failed. Closing the stream first stops it early.
std::shared_ptr<Stream> start_connect(boost::asio::io_context& io, const Endpoint& endpoint,
                                      boost::asio::ssl::context& tls,
                                      std::function<void(const boost::system::error_code&)> done);

}  // namespace ombrel::redis
