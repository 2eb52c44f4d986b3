#pragma once
// Writing a streamed response body: one piece pulled, written, and only then
// the next; the connection read meanwhile, so that a client that leaves is
// seen at once and its producer closed. Server sources only (Boost).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/http/body_stream.hpp"
#include "core/server/awaitable.hpp"
#include "core/server/wire.hpp"

namespace ombrel {

/// How a streamed body ended.
struct StreamEnd {
  enum class Kind {
    /// Every piece was written, and the framing's end.
    complete,
    /// The client closed or reset the connection, or a write failed.
    client_gone,
    /// The producer failed, or broke its announced length: the body stays
    /// incomplete and the connection must close.
    failed,
  };
  Kind kind = Kind::complete;
  /// For `failed`: why, for the error line.
  std::string failure;
};

/// Writes the body of a streamed response whose head is out. Reads what the
/// client sends meanwhile into `buffer` (a request pipelined behind this
/// one stays there for the connection), at most 64 KiB. A producer that did
/// not end by itself is closed before this returns.
Awaitable<StreamEnd> write_stream_body(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                       std::shared_ptr<BodyStream> stream, StreamFraming framing,
                                       std::optional<std::uint64_t> announced_length);

/// Closes a producer whose body is not written (a HEAD request, a status
/// without a body, a head that could not be written).
Awaitable<void> close_unread_stream(std::shared_ptr<BodyStream> stream);

}  // namespace ombrel
