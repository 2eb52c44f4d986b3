#pragma once
// Reading one request off a connection: the head, the interim 100 when the
// client waits for it, then the whole body, with the framing checks the
// parser leaves to us and the connection's limits. Generic over the stream,
// so the same code reads from a socket and, in the fuzz targets, from bytes
// in memory.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/optional/optional.hpp>

#include "core/server/awaitable.hpp"
#include "core/server/read_limits.hpp"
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
    // Appended piece by piece: a resize first would zero what is then overwritten.
    std::size_t taken = 0;
    for (auto piece = boost::asio::buffer_sequence_begin(buffers); piece != boost::asio::buffer_sequence_end(buffers);
         ++piece) {
      const boost::asio::const_buffer bytes(*piece);
      body_.append(static_cast<const char*>(bytes.data()), bytes.size());
      taken += bytes.size();
    }
    ec = {};
    return taken;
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

/// The fields the request holds so far, by identity (a field keeps its
/// place in memory while the list grows).
using FieldIds = std::vector<const WireRequest::fields_type::value_type*>;
FieldIds field_ids(const WireRequest& request);

/// Removes every field not in `head`. Trailers are parsed into the same
/// field list, each placed after the fields of its name, so a trailer named
/// like a head field sits among the head's fields: only identity tells
/// them apart.
void drop_trailers(WireRequest& request, const FieldIds& head);

struct ReadOutcome {
  /// end_of_stream: the client closed between requests; timed_out: the
  /// client was idle or its head slow past a limit; body_stalled: the body's
  /// next bytes did not come in time.
  boost::system::error_code fault;
  bool keep_alive = false;
};

/// The fault of a body whose next bytes did not come within its timeout:
/// answered 408, then the connection closes.
inline boost::system::error_code body_stalled() noexcept { return boost::beast::error::timeout; }

/// What a body's `on_bytes` returns to stop reading for now, the body not
/// yet complete: a streamed body's chunk is ready for its reader.
inline boost::system::error_code pause_reading() noexcept { return boost::asio::error::in_progress; }

namespace detail {

inline constexpr auto as_tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

// Waits until the client sends something, at most `idle_ms` when that is not
// 0; whether it did. A request already buffered (pipelined) needs no wait.
template <class Stream>
Awaitable<bool> wait_for_request(Stream& stream, const boost::beast::flat_buffer& buffer, std::uint64_t idle_ms) {
  using namespace boost::asio::experimental::awaitable_operators;
  constexpr auto readable = boost::asio::socket_base::wait_read;
  if (buffer.size() > 0) co_return true;
  if (idle_ms == 0) {
    (void)co_await stream.async_wait(readable, as_tuple_awaitable);
    co_return true;  // a failure shows again when the head is read
  }
  boost::asio::steady_timer deadline(stream.get_executor(), std::chrono::milliseconds(idle_ms));
  auto first = co_await (stream.async_wait(readable, as_tuple_awaitable) || deadline.async_wait(as_tuple_awaitable));
  co_return first.index() == 0;
}

// Closes `stream` once `timeout_ms` have passed, unless `head_read` says the
// head came in first: a head that late ends the connection. Cancelling the
// read is not enough: the head is read in many steps, and a cancellation
// that arrives while one step's bytes are being taken in is lost, the next
// step then reading on. (The connection's handlers run one at a time, so
// the flag is settled before the deadline's handler looks at it.)
template <class Stream>
Awaitable<void> close_after(Stream& stream, std::uint64_t timeout_ms, const bool& head_read) {
  boost::asio::steady_timer deadline(stream.get_executor(), std::chrono::milliseconds(timeout_ms));
  auto [cancelled] = co_await deadline.async_wait(as_tuple_awaitable);
  if (cancelled || head_read) co_return;
  boost::system::error_code ignored;
  stream.close(ignored);
}

template <class Stream>
Awaitable<boost::system::error_code> read_head_marking(Stream& stream, boost::beast::flat_buffer& buffer,
                                                       RequestParser& parser, bool& head_read) {
  auto [fault, head_bytes] = co_await boost::beast::http::async_read_header(stream, buffer, parser, as_tuple_awaitable);
  head_read = true;
  co_return fault;
}

// Reads the head; with a timeout, a head not complete in time fails.
template <class Stream>
Awaitable<boost::system::error_code> read_head(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
                                               std::uint64_t timeout_ms) {
  using namespace boost::asio::experimental::awaitable_operators;
  namespace http = boost::beast::http;
  if (timeout_ms == 0) {
    auto [fault, head_bytes] = co_await http::async_read_header(stream, buffer, parser, as_tuple_awaitable);
    co_return fault;
  }
  bool head_read = false;
  auto first =
      co_await (read_head_marking(stream, buffer, parser, head_read) || close_after(stream, timeout_ms, head_read));
  if (first.index() == 1) co_return boost::asio::error::timed_out;
  co_return std::get<0>(first);
}

// When the body's bytes last came, and whether its reading stopped for a
// stall. Both branches of the race run on the connection's strand.
struct BodyProgress {
  std::chrono::steady_clock::time_point last_bytes = std::chrono::steady_clock::now();
  bool stalled = false;
};

template <class Stream, class OnBytes>
Awaitable<boost::system::error_code> read_body_marking(Stream& stream, boost::beast::flat_buffer& buffer,
                                                       RequestParser& parser, BodyProgress& progress,
                                                       OnBytes& on_bytes) {
  while (!parser.is_done()) {
    auto [fault, used] = co_await boost::beast::http::async_read_some(stream, buffer, parser, as_tuple_awaitable);
    if (fault) co_return fault;
    progress.last_bytes = std::chrono::steady_clock::now();
    if (auto refused = on_bytes()) co_return refused;
  }
  co_return boost::system::error_code{};
}

// Ends the body's reading once no bytes came for `timeout_ms`. It stops the
// stream's receiving instead of cancelling the read, which a read between
// two steps would not see (as for the head), and keeps the sending side
// for the 408.
template <class Stream>
Awaitable<void> stop_when_stalled(Stream& stream, std::uint64_t timeout_ms, BodyProgress& progress) {
  const std::chrono::milliseconds timeout(timeout_ms);
  boost::asio::steady_timer deadline(stream.get_executor());
  for (;;) {
    deadline.expires_at(progress.last_bytes + timeout);
    auto [cancelled] = co_await deadline.async_wait(as_tuple_awaitable);
    if (cancelled) co_return;  // the body came in full
    if (std::chrono::steady_clock::now() < progress.last_bytes + timeout) continue;  // bytes came meanwhile
    progress.stalled = true;
    boost::system::error_code ignored;
    stream.shutdown(boost::asio::socket_base::shutdown_receive, ignored);
    co_return;
  }
}

// Reads the rest of the body, calling `on_bytes` after each read that
// parsed some (it may take the body's text and leave it empty); with a
// timeout, a wait longer than it for the next bytes fails with
// body_stalled().
template <class Stream, class OnBytes>
Awaitable<boost::system::error_code> read_body(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
                                               std::uint64_t timeout_ms, OnBytes& on_bytes) {
  using namespace boost::asio::experimental::awaitable_operators;
  BodyProgress progress;
  if (timeout_ms == 0) co_return co_await read_body_marking(stream, buffer, parser, progress, on_bytes);
  auto first = co_await (read_body_marking(stream, buffer, parser, progress, on_bytes) ||
                         stop_when_stalled(stream, timeout_ms, progress));
  if (progress.stalled) co_return body_stalled();
  co_return std::get<0>(first);
}

}  // namespace detail

/// What reading a request's head learnt.
struct HeadOutcome {
  /// end_of_stream: the client closed between requests; timed_out: the
  /// client was idle or its head slow past a limit.
  boost::system::error_code fault;
  bool keep_alive = false;
  /// The client waits for "100 Continue" before it sends the body.
  bool expects_continue = false;
  /// The head's fields, to tell the trailers of a chunked body apart.
  FieldIds head_fields;

  static HeadOutcome failed(boost::system::error_code fault) {
    HeadOutcome outcome;
    outcome.fault = fault;
    return outcome;
  }
};

/// Reads one request head into `parser`, a fresh one, within `limits`, and
/// checks its framing; the body is left to `read_request_body`, which the
/// caller sizes once it knows the route. The head's deadline starts at its
/// first byte, once the idle wait is over; a head past it closes the stream.
template <class Stream>
Awaitable<HeadOutcome> read_request_head(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
                                         const ReadLimits& limits) {
  // The body's limit depends on the route, which the head names: bounded
  // when the body is read (an announced length is checked by the caller).
  parser.body_limit(boost::none);
  if (limits.has_timeouts() && !co_await detail::wait_for_request(stream, buffer, limits.idle_timeout_ms)) {
    co_return HeadOutcome::failed(boost::asio::error::timed_out);
  }
  auto fault = co_await detail::read_head(stream, buffer, parser, limits.head_timeout_ms);
  if (!fault) fault = framing_fault(parser);
  if (fault) co_return HeadOutcome::failed(fault);
  HeadOutcome outcome;
  outcome.keep_alive = parser.keep_alive();  // trailers do not get a say
  if (parser.is_done()) co_return outcome;
  outcome.expects_continue = expects_continue(parser.get());
  if (parser.chunked()) outcome.head_fields = field_ids(parser.get());
  co_return outcome;
}

/// The body's fault when it breaks `max_body_bytes` (0: no limit) by what
/// its head announces; else sets the limit a chunked body is read under.
inline boost::system::error_code bound_body(RequestParser& parser, std::uint64_t max_body_bytes) {
  if (max_body_bytes == 0) return {};
  if (const auto length = parser.content_length(); length && *length > max_body_bytes) {
    return boost::beast::http::error::body_limit;
  }
  parser.body_limit(max_body_bytes);
  return {};
}

/// Writes the interim "100 Continue" a client waits for before its body.
template <class Stream>
Awaitable<boost::system::error_code> send_continue(Stream& stream) {
  auto [error, n] =
      co_await boost::asio::async_write(stream, boost::asio::buffer(kContinueHead), detail::as_tuple_awaitable);
  co_return error;
}

/// The most a body read takes at a time. A read is as large as the free room
/// of the connection's buffer, which is sized for heads: without room made
/// for the body, a large one is read (and written to disk) 512 bytes a time.
inline constexpr std::size_t kBodyReadBytes = 64 * 1024;

/// Makes room for the body's next reads (and no more than it announced).
inline void make_room_for_body(boost::beast::flat_buffer& buffer, const RequestParser& parser) {
  const std::uint64_t wanted = std::min<std::uint64_t>(kBodyReadBytes, parser.content_length_remaining().value_or(kBodyReadBytes));
  if (buffer.capacity() - buffer.size() < wanted) buffer.reserve(buffer.size() + static_cast<std::size_t>(wanted));
}

/// Gives back the room a body's reads took, once the request is over: an
/// idle connection keeps a buffer sized for heads.
inline void release_body_room(boost::beast::flat_buffer& buffer) {
  if (buffer.capacity() > kBodyReadBytes / 4) buffer.shrink_to_fit();
}

/// Reads the rest of the body after `read_request_head` and `bound_body`,
/// calling `on_bytes()` after each read that parsed some: it may take the
/// body's text (and leave it empty) and return a fault that stops the
/// reading. A body whose next bytes are later than its timeout ends with
/// body_stalled(), the stream's receiving side shut. Bytes read past the
/// request stay in `buffer` for the next one.
template <class Stream, class OnBytes>
Awaitable<boost::system::error_code> read_request_body(Stream& stream, boost::beast::flat_buffer& buffer,
                                                       RequestParser& parser, const ReadLimits& limits,
                                                       const HeadOutcome& head, OnBytes on_bytes) {
  make_room_for_body(buffer, parser);
  if (auto fault = co_await detail::read_body(stream, buffer, parser, limits.body_timeout_ms, on_bytes)) {
    co_return fault;
  }
  if (parser.chunked()) drop_trailers(parser.get(), head.head_fields);
  co_return boost::system::error_code{};
}

/// Reads one whole request into `parser`, a fresh one, within `limits`: the
/// head, the interim 100 when the client waits for it, then the body.
template <class Stream>
Awaitable<ReadOutcome> read_request(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
                                    const ReadLimits& limits) {
  const HeadOutcome head = co_await read_request_head(stream, buffer, parser, limits);
  if (head.fault) co_return ReadOutcome{head.fault};
  if (parser.is_done()) co_return ReadOutcome{{}, head.keep_alive};
  if (auto fault = bound_body(parser, limits.max_body_bytes)) co_return ReadOutcome{fault};
  if (head.expects_continue) {
    if (auto error = co_await send_continue(stream)) co_return ReadOutcome{error};
  }
  auto keep_all = []() { return boost::system::error_code{}; };
  if (auto fault = co_await read_request_body(stream, buffer, parser, limits, head, keep_all)) {
    co_return ReadOutcome{fault};
  }
  co_return ReadOutcome{{}, head.keep_alive};
}

}  // namespace ombrel
