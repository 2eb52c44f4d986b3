/*
 * Turns a handler's Response into what the connection writes. to_wire_response checks the status
 * and every header, and falls back to a plain 500 when something cannot go out as given. It then
 * removes the handler's framing headers and notes an announced length and any Date or Connection
 * header. append_response_head writes the status line and the headers with lowercased names. It
 * then adds the Connection, Date and framing headers that the response did not bring. Dates use a
 * fixed 29-byte GMT form, formatted per call or cached per thread for the current second.
 */
#include "core/server/wire.hpp"

#include <algorithm>
#include <charconv>

#include <boost/beast/http/status.hpp>

#include "core/base/ascii.hpp"

namespace ombrel {

namespace {

// For example, "Sun, 06 Nov 1994 08:49:37 GMT" is 4+1+2+1+3+1+4+1+8+4 = 29 bytes. format_date_into
// fills exactly these offsets.
constexpr std::size_t kDateLength = 29;

// tchar of RFC 9110: ALPHA, DIGIT and !#$%&'*+-.^_`|~
constexpr bool is_token_char(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view name) noexcept {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Control bytes other than tab are refused, and so is DEL, which keeps CR or LF from splitting the
// head. Bytes of 0x80 and above pass.
bool is_writable_value(std::string_view value) noexcept {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

// Each comma-separated token is trimmed of spaces and tabs and compared without case. "keep-alive,
// Close" is true, while "closed" is false.
bool has_close_token(std::string_view value) noexcept {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (equals_ignoring_ascii_case(token, "close")) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool is_framing_header(std::string_view name) noexcept {
  return equals_ignoring_ascii_case(name, "content-length") || equals_ignoring_ascii_case(name, "transfer-encoding");
}

// Only the 500's status and body are kept; its headers are not carried over.
WireResponse fallback_response() {
  Response failed = Response::internal_server_error();
  WireResponse fallback;
  fallback.status = failed.status;
  fallback.body = std::move(failed.body);
  return fallback;
}

std::string_view reason_phrase(std::uint16_t status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // An unknown code gets an empty phrase, so the status line ends in the number and a space.
  if (reason == "<unknown-status>") return {};
  return {reason.data(), reason.size()};
}

void format_date_into(std::time_t when, char* out) {
  static constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  // Writes exactly two digits, so values must be 0 to 99.
  auto two = [](char* at, int value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
  };
  std::copy_n(kDays[utc.tm_wday], 3, out);
  out[3] = ',';
  out[4] = ' ';
  two(out + 5, utc.tm_mday);
  out[7] = ' ';
  std::copy_n(kMonths[utc.tm_mon], 3, out + 8);
  out[11] = ' ';
  const int year = utc.tm_year + 1900;
  // The year is split into two pairs, so 2026 becomes "20" then "26".
  two(out + 12, year / 100 % 100);
  two(out + 14, year % 100);
  out[16] = ' ';
  two(out + 17, utc.tm_hour);
  out[19] = ':';
  two(out + 20, utc.tm_min);
  out[22] = ':';
  two(out + 23, utc.tm_sec);
  std::copy_n(" GMT", 4, out + 25);
}

}  // namespace

WireResponse to_wire_response(Response response) {
  // 1xx are interim answers: a handler returning one would leave the client
  // waiting for a final response that never comes.
  const auto fallback = [&response] {
    WireResponse wire = fallback_response();
    wire.discarded_stream = std::move(response.stream);
    return wire;
  };
  // The fallback moves the handler's stream into discarded_stream, so the caller can still close
  // its producer.
  if (response.status < 200 || response.status > 999) return fallback();
  WireResponse wire;
  bool has_framing = false;
  for (const auto& [name, value] : response.headers) {
    if (!is_token(name) || !is_writable_value(value)) return fallback();
    if (is_framing_header(name)) {
      has_framing = true;
      // Only a streamed body's Content-Length is read. A buffered body's length is counted from
      // the body itself.
      if (response.stream && equals_ignoring_ascii_case(name, "content-length")) {
        std::uint64_t length = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
        // Values "12a" and "" both fall back. Two headers both saying "10" pass, but "10" and "11"
        // fall back.
        if (value.empty() || error != std::errc() || end != value.data() + value.size()) return fallback();
        if (wire.announced_length && *wire.announced_length != length) return fallback();
        wire.announced_length = length;
      }
    } else if (equals_ignoring_ascii_case(name, "date")) {
      wire.has_date = true;
    } else if (equals_ignoring_ascii_case(name, "connection")) {
      wire.has_connection = true;
      wire.asks_close = wire.asks_close || has_close_token(value);
    }
  }
  // The driver announces the body length itself; a handler's own framing
  // headers could only contradict it.
  if (has_framing) std::erase_if(response.headers, [](const auto& header) { return is_framing_header(header.first); });
  wire.status = response.status;
  wire.headers = std::move(response.headers);
  wire.body = std::move(response.body);
  wire.stream = std::move(response.stream);
  // A stream takes precedence, and any body set alongside it is dropped.
  if (wire.stream) wire.body.clear();
  return wire;
}

void append_response_head(std::string& out, const WireResponse& response, std::string_view date,
                          ConnectionHeader connection) {
  out += "HTTP/1.1 ";
  append_number(out, response.status);
  out += ' ';
  out += reason_phrase(response.status);
  out += "\r\n";
  for (const auto& [name, value] : response.headers) {
    const std::size_t start = out.size();
    out += name;
    // Only the name just appended is lowercased in place; values go out unchanged.
    std::transform(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
                   out.begin() + static_cast<std::ptrdiff_t>(start), ascii_lower);
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // A handler's own Connection header wins. A ConnectionHeader other than close or keep_alive adds
  // none.
  if (!response.has_connection) {
    if (connection == ConnectionHeader::close) out += "connection: close\r\n";
    if (connection == ConnectionHeader::keep_alive) out += "connection: keep-alive\r\n";
  }
  if (!response.has_date) {
    out += "date: ";
    out += date;
    out += "\r\n";
  }
  if (!status_has_body(response.status)) {
    // Neither a length nor a body.
  } else if (!response.stream) {
    out += "content-length: ";
    append_number(out, response.body.size());
    out += "\r\n";
  } else if (response.framing == StreamFraming::chunked) {
    out += "transfer-encoding: chunked\r\n";
  } else if (response.framing == StreamFraming::announced_length) {
    out += "content-length: ";
    // A streamed body without an announced length is announced as zero here.
    append_number(out, response.announced_length.value_or(0));
    out += "\r\n";
  }
  out += "\r\n";
}

std::string format_http_date(std::time_t when) {
  std::string text(kDateLength, ' ');
  format_date_into(when, text.data());
  return text;
}

std::string_view cached_http_date() {
  // Starting at -1 makes the first call on each thread format the date.
  thread_local std::time_t formatted_second = -1;
  thread_local char text[kDateLength];
  const std::time_t now = std::time(nullptr);
  if (now != formatted_second) {
    format_date_into(now, text);
    formatted_second = now;
  }
  // The view points into this thread's buffer, which is rewritten in place once a later second
  // comes.
  return {text, kDateLength};
}

}  // namespace ombrel
