#pragma once
// Reading one request off a connection: the head, the interim 100 when the
// client waits for it, then the whole body, with the framing checks the
// parser leaves to us. Generic over the stream, so the same code reads from a
// socket and, in the fuzz targets, from bytes in memory.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/optional/optional.hpp>

#include "core/server/awaitable.hpp"
#include "core/server/wire.hpp"

namespace ombrel {

/// A request body collected in full, growing as its bytes arrive: an
/// announced length reserves at most 64 KiB up front, so a huge
/// Content-Length allocates nothing the client has not sent.
struct RequestBody {
  using value_type = std::string;
  class reader;
};

/// A request as the connection driver parsed it.
using WireRequest = boost::beast::http::request<RequestBody>;

/// The parser of one request.
using RequestParser = boost::beast::http::request_parser<RequestBody>;

class RequestBody::reader {
 public:
  template <bool isRequest, class Fields>
  reader(boost::beast::http::header<isRequest, Fields>&, std::string& body) : body_(body) {}

  void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
    static constexpr std::uint64_t kMaxReserve = 64 * 1024;
    if (length) body_.reserve(static_cast<std::size_t>(std::min(*length, kMaxReserve)));
    ec = {};
  }

  template <class ConstBufferSequence>
  std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    const std::size_t before = body_.size();
    const std::size_t extra = boost::asio::buffer_size(buffers);
    body_.resize(before + extra);
    boost::asio::buffer_copy(boost::asio::buffer(body_.data() + before, extra), buffers);
    ec = {};
    return extra;
  }

  void finish(boost::system::error_code& ec) { ec = {}; }

 private:
  std::string& body_;
};

/// Faults of a request head that the parser accepts without complaint.
enum class HeadFault {
  /// An HTTP/1.1 request without a Host header.
  no_host = 1,
  /// More than one Host header.
  repeated_host,
  /// Transfer codings other than chunked ahead of it: not supported (501).
  unsupported_coding,
};

/// The category of `HeadFault` error codes.
const boost::system::error_category& head_fault_category() noexcept;
boost::system::error_code make_fault(HeadFault fault) noexcept;

/// The framing faults the parser lets through: a body it would not read (and
/// would take for the next request), chunked framing from an HTTP/1.0
/// client, both framings at once, codings applied before chunked, versions
/// other than 1.0 and 1.1, and an HTTP/1.1 request without exactly one Host.
boost::system::error_code framing_fault(const RequestParser& parser);

/// An HTTP/1.1 request with "Expect: 100-continue".
bool expects_continue(const WireRequest& request);

/// How many fields the request holds so far.
std::size_t count_fields(const WireRequest& request);

/// Removes every field after the first `head_fields`: trailers are parsed
/// into the same field list, after the head's fields.
void drop_trailers(WireRequest& request, std::size_t head_fields);

struct ReadOutcome {
  /// end_of_stream: the client closed between requests.
  boost::system::error_code fault;
  bool keep_alive = false;
};

/// Reads one whole request into `parser`, a fresh one: the head, the interim
/// 100 when the client waits for it, then the body, of any size. Bytes read
/// past the request stay in `buffer` for the next one.
template <class Stream>
Awaitable<ReadOutcome> read_request(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser) {
  namespace http = boost::beast::http;
  constexpr auto as_tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);
  parser.body_limit(boost::none);
  auto [fault, head_bytes] = co_await http::async_read_header(stream, buffer, parser, as_tuple_awaitable);
  if (!fault) fault = framing_fault(parser);
  if (fault) co_return ReadOutcome{fault};
  const bool keep_alive = parser.keep_alive();  // trailers do not get a say
  if (parser.is_done()) co_return ReadOutcome{{}, keep_alive};

  const std::size_t head_fields = parser.chunked() ? count_fields(parser.get()) : 0;
  if (expects_continue(parser.get())) {
    auto [error, n] = co_await boost::asio::async_write(stream, boost::asio::buffer(kContinueHead), as_tuple_awaitable);
    if (error) co_return ReadOutcome{error};
  }
  auto [body_fault, body_bytes] = co_await http::async_read(stream, buffer, parser, as_tuple_awaitable);
  if (body_fault) co_return ReadOutcome{body_fault};
  if (parser.chunked()) drop_trailers(parser.get(), head_fields);
  co_return ReadOutcome{{}, keep_alive};
}

}  // namespace ombrel
