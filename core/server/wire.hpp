#pragma once
// A response as it goes out on the wire, and the bytes of its head. Nothing
// here touches a socket; the connection driver decides when to write what.
// No Boost in this header.

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/body_stream.hpp"
#include "core/http/request.hpp"
#include "core/http/response.hpp"

namespace ombrel {

/// How a streamed body is delimited on the wire.
enum class StreamFraming {
  /// Chunked transfer coding (HTTP/1.1).
  chunked,
  /// The length the handler announced in its content-length header.
  announced_length,
  /// The connection's close (HTTP/1.0 clients).
  until_close,
};

/// A response whose status and headers can be written as they are.
struct WireResponse {
  std::uint16_t status = 500;
  /// Token names and writable values, in the handler's order; the framing
  /// headers (content-length, transfer-encoding) are the driver's and are
  /// not in here.
  HeaderList headers;
  std::string body;
  /// The handler set its own date header; the driver adds none.
  bool has_date = false;
  /// The handler set its own connection header; the driver adds none.
  bool has_connection = false;
  /// That connection header holds the token "close": the driver closes after it.
  bool asks_close = false;
  /// The body's producer, for a streamed response (`body` is then empty).
  std::shared_ptr<BodyStream> stream;
  /// The length a streamed response announced with its own content-length.
  std::optional<std::uint64_t> announced_length;
  /// For a streamed response: how its body is delimited (the driver's choice).
  StreamFraming framing = StreamFraming::chunked;
  /// The producer of a streamed response that was replaced by the fallback:
  /// never read, to be closed once the fallback is out.
  std::shared_ptr<BodyStream> discarded_stream;
};

/// Moves the response through, or replaces it with the fallback 500 "Internal
/// Server Error" (no headers) when its status lies outside 200-999, a header
/// name is not an HTTP token, or a header value holds a control byte other
/// than tab. A streamed response keeps the length its content-length header
/// announces (a value that is not a length gets the fallback too); its
/// producer goes with the fallback as `discarded_stream`.
WireResponse to_wire_response(Response response);

/// The connection header the driver adds when the response has none.
enum class ConnectionHeader {
  /// Nothing to say: an HTTP/1.1 connection that stays open.
  none,
  /// An HTTP/1.0 client asked to keep the connection.
  keep_alive,
  /// The connection closes after this response.
  close,
};

/// Whether a response with this status carries a content-length and a body
/// (1xx, 204 and 304 carry neither).
constexpr bool status_has_body(std::uint16_t status) noexcept {
  return status >= 200 && status != 204 && status != 304;
}

/// Appends the head: "HTTP/1.1 <status> <reason>", the response's headers in
/// order with lower-case names, the connection header, the date, the content
/// length of the body (for statuses that have one; for a streamed body its
/// framing), and the blank line.
void append_response_head(std::string& out, const WireResponse& response, std::string_view date,
                          ConnectionHeader connection);

/// The interim answer to "Expect: 100-continue".
inline constexpr std::string_view kContinueHead = "HTTP/1.1 100 Continue\r\n\r\n";

/// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT" (29 characters).
std::string format_http_date(std::time_t when);

/// The current date in that form, formatted at most once per second on each
/// thread. Valid until the calling thread asks again.
std::string_view cached_http_date();

}  // namespace ombrel
