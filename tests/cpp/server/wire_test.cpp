/*
 * Tests the path from a handler's Response to response bytes. to_wire_response validates status
 * and headers, drops the framing headers and records whether Date and Connection were set.
 * append_response_head then writes the status line, lower-cased header names, an optional
 * connection line, the date and a content-length computed from the body. format_http_date,
 * cached_http_date and apply_fingerprint_headers are checked separately. A fixed date string is
 * passed in so the head bytes can be compared exactly.
 */
#include "core/server/wire.hpp"

#include <gtest/gtest.h>

#include "core/http/fingerprint.hpp"

namespace ombrel {
namespace {

// HttpDate checks that format_http_date(784111777) yields this same string.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

Response with_headers(std::uint16_t status, HeaderList headers, std::string body = "ok") {
  Response response;
  response.status = status;
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

// With ConnectionHeader::none the driver writes no connection line of its own.
std::string head_of(const WireResponse& response, ConnectionHeader connection = ConnectionHeader::none) {
  std::string head;
  append_response_head(head, response, kDate, connection);
  return head;
}

// Statuses below 200 or above 999 all fall back to the 500 response with no headers. So does any
// header whose name is empty or holds a blank, a colon or a non-ASCII byte, or whose value holds a
// control byte. One bad header after good ones is enough to discard them all.
TEST(ToWireResponse, InvalidStatusOrHeaderBecomesTheFallback) {
  const std::tuple<const char*, std::uint16_t, HeaderList> cases[] = {
      {"status 1000", 1000, {}},
      {"status 99", 99, {}},
      {"interim status 100", 100, {}},
      {"interim status 101", 101, {}},
      {"interim status 199", 199, {}},
      {"status 0", 0, {}},
      {"empty name", 200, {{"", "v"}}},
      {"blank in name", 200, {{"x y", "v"}}},
      {"colon in name", 200, {{"x:y", "v"}}},
      {"non-ASCII name", 200, {{"caf\xc3\xa9", "v"}}},
      {"line feed in value", 200, {{"x", "a\nb"}}},
      {"carriage return in value", 200, {{"x", "a\rb"}}},
      {"NUL in value", 200, {{"x", std::string("a\0b", 3)}}},
      {"DEL in value", 200, {{"x", "a\x7f"}}},
      {"bad header after good ones", 200, {{"a", "1"}, {"b", "\x01"}}},
  };
  for (const auto& [label, status, headers] : cases) {
    const WireResponse wire = to_wire_response(with_headers(status, headers));
    EXPECT_EQ(wire.status, 500) << label;
    EXPECT_TRUE(wire.headers.empty()) << label;
    EXPECT_EQ(wire.body, "Internal Server Error") << label;
  }
}

// Tab and UTF-8 bytes are allowed in values, and header case is kept. Two Set-Cookie entries that
// differ only in case stay separate entries, in order. Statuses up to 999 pass unchanged.
TEST(ToWireResponse, KeepsWritableResponsesAsTheyAre) {
  const HeaderList headers = {
      {"X-Tab", "a\tb"}, {"x-utf8", "caf\xc3\xa9"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}};
  for (std::uint16_t status : {200, 404, 599, 999}) {
    const WireResponse wire = to_wire_response(with_headers(status, headers, "body"));
    EXPECT_EQ(wire.status, status);
    EXPECT_EQ(wire.headers, headers);
    EXPECT_EQ(wire.body, "body");
  }
}

// Content-Length and Transfer-Encoding are dropped in any case because the driver writes its own
// framing. The remaining headers keep their order.
TEST(ToWireResponse, FramingHeadersAreTheDrivers) {
  const WireResponse wire = to_wire_response(
      with_headers(200, {{"Content-Length", "999"}, {"a", "1"}, {"transfer-encoding", "chunked"}, {"b", "2"}}));
  EXPECT_EQ(wire.headers, (HeaderList{{"a", "1"}, {"b", "2"}}));
  EXPECT_FALSE(wire.has_date || wire.has_connection || wire.asks_close);

  // asks_close is set when one comma-separated Connection token equals close, ignoring case.
  // "Upgrade, Close" counts; "closed" does not.
  const WireResponse own = to_wire_response(with_headers(200, {{"Date", "x"}, {"Connection", "Upgrade, Close"}}));
  EXPECT_TRUE(own.has_date && own.has_connection && own.asks_close);
  EXPECT_FALSE(to_wire_response(with_headers(200, {{"connection", "closed"}})).asks_close);
}

// The head is written in this order: status line, handler headers, the connection line if one was
// requested, the date, then content-length. The length comes from the body, so "hello" gives 5.
TEST(ResponseHead, ExactBytes) {
  const WireResponse wire =
      to_wire_response(with_headers(200, {{"X-Custom", "1"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}}, "hello"));
  EXPECT_EQ(head_of(wire),
            "HTTP/1.1 200 OK\r\nx-custom: 1\r\nset-cookie: a=1\r\nset-cookie: b=2\r\n"
            "date: Sun, 06 Nov 1994 08:49:37 GMT\r\ncontent-length: 5\r\n\r\n");
  EXPECT_EQ(head_of(wire, ConnectionHeader::close),
            "HTTP/1.1 200 OK\r\nx-custom: 1\r\nset-cookie: a=1\r\nset-cookie: b=2\r\n"
            "connection: close\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\ncontent-length: 5\r\n\r\n");

  // Response::not_found's body gives content-length 9 here.
  const WireResponse not_found = to_wire_response(Response::not_found());
  EXPECT_EQ(head_of(not_found, ConnectionHeader::keep_alive),
            "HTTP/1.1 404 Not Found\r\nconnection: keep-alive\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "content-length: 9\r\n\r\n");
}

// Once the handler supplies Date or Connection, the driver writes neither of its own, even when
// close is requested. The handler's values appear where the handler put them.
TEST(ResponseHead, HandlerDateAndConnectionReplaceTheDrivers) {
  const WireResponse wire = to_wire_response(with_headers(200, {{"Date", "today"}, {"Connection", "keep-alive"}}, ""));
  EXPECT_EQ(head_of(wire, ConnectionHeader::close),
            "HTTP/1.1 200 OK\r\ndate: today\r\nconnection: keep-alive\r\ncontent-length: 0\r\n\r\n");
}

TEST(ResponseHead, BodilessStatusesAnnounceNoLength) {
  for (std::uint16_t status : {204, 304}) {
    // 204 and 304 get no content-length line even when the body is not empty.
    const std::string head = head_of(to_wire_response(with_headers(status, {}, "ignored")));
    EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
  }

  // An unlisted status such as 600 has an empty reason phrase, which leaves a blank before CRLF.
  EXPECT_EQ(head_of(to_wire_response(with_headers(600, {}, ""))),
            "HTTP/1.1 600 \r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\ncontent-length: 0\r\n\r\n");
}

TEST(HttpDate, ImfFixdate) {
  EXPECT_EQ(format_http_date(784111777), kDate);
  EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(format_http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // The IMF-fixdate format has a fixed width of 29 characters, so the cached value is checked by
  // length alone.
  EXPECT_EQ(cached_http_date().size(), 29u);
}

// Missing fingerprint headers are appended after the handler's own. Names are matched ignoring
// case, so a handler's x-framework suppresses only that header and keeps its value.
TEST(Fingerprint, AddsWhatIsMissingAfterTheHandlersHeaders) {
  HeaderList none = {{"content-type", "text/plain"}};
  apply_fingerprint_headers(none);
  EXPECT_EQ(none, (HeaderList{{"content-type", "text/plain"},
                              {"X-Powered-By", "Ombrel Framework"},
                              {"X-Framework", "Ombrel"},
                              {"X-Ombrel-Version", OMBREL_VERSION}}));

  HeaderList own = {{"x-framework", "custom"}, {"a", "1"}};
  apply_fingerprint_headers(own);
  EXPECT_EQ(own, (HeaderList{{"x-framework", "custom"},
                             {"a", "1"},
                             {"X-Powered-By", "Ombrel Framework"},
                             {"X-Ombrel-Version", OMBREL_VERSION}}));
}

}  // namespace
}  // namespace ombrel
