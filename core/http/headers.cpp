/*
 * Builds header values and one-entry header maps for downloads, inline content, content types,
 * redirects and caching, and decides JSON-versus-HTML negotiation. File names are cut to their
 * base name, then written both quoted and percent-encoded. prefers_json splits Accept on commas,
 * reads each piece's range and q value, and keeps the highest weight per side; parse_quality
 * checks the syntax itself before from_chars, so partial numbers are refused.
 */
#include "core/http/headers.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/base/ascii.hpp"
#include "core/base/unicode_case.hpp"

namespace ombrel {

namespace {

constexpr std::string_view kContentDisposition = "Content-Disposition";
constexpr std::string_view kContentType = "Content-Type";

// The file name without its directories (either separator), trimmed.
std::string_view base_name(std::string_view filename) {
  // Both separators count, so C:\dir\a.txt and /tmp/a.txt both give a.txt; with no separator the
  // whole name stays.
  const std::size_t slash = filename.find_last_of("/\\");
  if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  return trim_unicode_white_space(filename);
}

// `<kind>; filename="<quoted>"; filename*=UTF-8''<encoded>`: the quoted form
// for old clients, the encoded one for every character the quoted form
// cannot carry safely.
std::string disposition_with_name(std::string_view kind, std::string_view name) {
  // Both parameters carry the same name: for a"b.txt this yields filename="a\"b.txt" and
  // filename*=UTF-8''a%22b.txt.
  std::string out(kind);
  out += "; filename=\"";
  out += escape_quoted_filename(name);
  out += "\"; filename*=UTF-8''";
  out += encode_filename_star(name);
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t count_digits(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && is_digit(text[end])) ++end;
  return end - from;
}

// The decimal exponent of the leading digit of a syntax-checked decimal (a
// nonzero one): only its sign matters, to tell an overflow from an underflow.
std::int64_t decimal_order(std::string_view integer, std::string_view fraction, std::string_view exponent) {
  // Clamping the exponent to 2^40 keeps exp plus a digit count far from int64 overflow, whatever
  // the exponent text holds.
  constexpr std::int64_t kClamp = std::int64_t{1} << 40;
  std::int64_t exp = 0;
  if (!exponent.empty()) {
    const bool negative = exponent.front() == '-';
    if (exponent.front() == '+' || exponent.front() == '-') exponent.remove_prefix(1);
    const auto [end, error] = std::from_chars(exponent.data(), exponent.data() + exponent.size(), exp);
    if (error != std::errc{} || exp > kClamp) exp = kClamp;
    if (negative) exp = -exp;
  }
  const std::size_t lead = integer.find_first_not_of('0');
  // The leading digit lies in the integer part: "1234" gives 3 plus the exponent, so "1234e40"
  // gives 43.
  if (lead != std::string_view::npos) return static_cast<std::int64_t>(integer.size() - lead - 1) + exp;
  const std::size_t first = fraction.find_first_not_of('0');
  // Otherwise the first nonzero fraction digit sets the order: ".005e-50" gives -(2 + 1) - 50 =
  // -53.
  return -static_cast<std::int64_t>(first + 1) + exp;
}

// A quality value as a 32-bit float: an optional sign, then digits with an
// optional fraction (".5" and "1." included) and an optional exponent, or
// inf, infinity or nan in any case. No blanks, no hex. Out of range reads as
// infinity or zero.
std::optional<float> parse_quality(std::string_view text) {
  bool negative = false;
  // std::from_chars accepts no leading "+", so the sign is stripped here and put back by sign() at
  // the end.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto sign = [negative](float value) { return negative ? -value : value; };
  if (equals_ignoring_ascii_case(text, "inf") || equals_ignoring_ascii_case(text, "infinity"))
    return sign(std::numeric_limits<float>::infinity());
  if (equals_ignoring_ascii_case(text, "nan")) return std::numeric_limits<float>::quiet_NaN();

  const std::size_t integer_digits = count_digits(text, 0);
  std::size_t at = integer_digits;
  std::size_t fraction_digits = 0;
  if (at < text.size() && text[at] == '.') {
    fraction_digits = count_digits(text, at + 1);
    at += 1 + fraction_digits;
  }
  // A lone "." or an empty text has no digits and is refused; "5." and ".5" pass.
  if (integer_digits == 0 && fraction_digits == 0) return std::nullopt;
  const std::size_t mantissa_end = at;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    std::size_t digits_at = at + 1;
    if (digits_at < text.size() && (text[digits_at] == '+' || text[digits_at] == '-')) ++digits_at;
    const std::size_t exponent_digits = count_digits(text, digits_at);
    // An "e" with no digits after it, as in "1e" or "1e+", is refused rather than read as 1.
    if (exponent_digits == 0) return std::nullopt;
    at = digits_at + exponent_digits;
  }
  // Anything left over, such as a trailing blank or the "x" of "0x1", fails the whole value.
  if (at != text.size()) return std::nullopt;

  float value = 0;
  // On out-of-range, from_chars leaves value untouched, so the branch below picks infinity or zero
  // itself.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    const std::string_view integer = text.substr(0, integer_digits);
    const std::string_view fraction = fraction_digits > 0 ? text.substr(integer_digits + 1, fraction_digits) : "";
    const std::string_view exponent = mantissa_end < text.size() ? text.substr(mantissa_end + 1) : "";
    // "1e39" has order 39, beyond float's range, so it reads as infinity; "1e-50" has order -50
    // and reads as zero.
    value = decimal_order(integer, fraction, exponent) >= 0 ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return sign(value);
}

// The Accept piece's media range and quality (1 unless a readable "q="
// parameter says otherwise; the last readable one counts).
std::pair<std::string, float> media_range_and_quality(std::string_view piece) {
  // Text before the first ";" is the range, lowered to ASCII lower case; each later ";"-separated
  // parameter is trimmed and checked for "q=".
  std::size_t semicolon = piece.find(';');
  std::string range = to_lower_ascii(trim_unicode_white_space(piece.substr(0, semicolon)));
  float quality = 1.0f;
  while (semicolon != std::string_view::npos) {
    const std::size_t start = semicolon + 1;
    semicolon = piece.find(';', start);
    const std::string_view parameter = trim_unicode_white_space(piece.substr(start, semicolon - start));
    // Only a lower-case "q=" with no blanks around "=" counts: "Q=0.5" or "q = 0.5" keeps the
    // default of 1.
    if (parameter.starts_with("q=")) {
      // An unreadable q such as "q=high" keeps the quality read before it, not 1.
      if (const std::optional<float> q = parse_quality(parameter.substr(2))) quality = *q;
    }
  }
  return {std::move(range), quality};
}

}  // namespace

HeaderMap headers_map(std::string_view name, std::string value) {
  HeaderMap map;
  map.emplace(name, std::move(value));
  return map;
}

std::string escape_quoted_filename(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // CR and LF are dropped, not escaped: "a\r\nb" becomes "ab".
    if (c == '\r' || c == '\n') continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string encode_filename_star(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The cast to unsigned makes bytes of 0x80 and above index kHex at 8 to F instead of going
    // negative.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || is_digit(c) || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string content_disposition_attachment(std::string_view filename) {
  return disposition_with_name("attachment", base_name(filename));
}

std::string content_disposition_inline(std::optional<std::string_view> filename) {
  const std::string_view name = filename ? base_name(*filename) : std::string_view{};
  // A name that is only a path or blanks, such as "dir/" or "  ", also yields plain "inline".
  if (name.empty()) return "inline";
  return disposition_with_name("inline", name);
}

std::string content_type_value(std::string_view media_type, std::optional<std::string_view> charset) {
  const std::string_view trimmed = charset ? trim_unicode_white_space(*charset) : std::string_view{};
  if (trimmed.empty()) return std::string(media_type);
  // The search runs on a lowered copy, so "text/plain; Charset=latin1" keeps its own charset.
  if (to_lower_ascii(media_type).find("charset=") != std::string::npos) return std::string(media_type);
  std::string out(media_type);
  out += "; charset=";
  out += trimmed;
  return out;
}

HeaderMap attachment_headers(std::string_view filename) {
  return headers_map(kContentDisposition, content_disposition_attachment(filename));
}

HeaderMap inline_headers(std::optional<std::string_view> filename) {
  return headers_map(kContentDisposition, content_disposition_inline(filename));
}

HeaderMap content_type_headers(std::string_view media_type, std::optional<std::string_view> charset) {
  return headers_map(kContentType, content_type_value(media_type, charset));
}

HeaderMap location_headers(std::string_view url) { return headers_map("Location", std::string(url)); }

HeaderMap cache_control_headers(std::string_view value) { return headers_map("Cache-Control", std::string(value)); }

HeaderMap download_headers(std::string_view filename, std::optional<std::string_view> media_type) {
  HeaderMap map = attachment_headers(filename);
  map.emplace(kContentType, media_type ? std::string(*media_type) : std::string("application/octet-stream"));
  return map;
}

bool prefers_json(std::optional<std::string_view> accept, std::optional<std::string_view> format_query) {
  // A format query of "json" wins outright, whatever Accept says.
  if (format_query && equals_ignoring_ascii_case(*format_query, "json")) return true;
  const std::string_view text = accept ? trim_unicode_white_space(*accept) : std::string_view{};
  if (text.empty()) return false;

  // -1 marks a side Accept never names, so any JSON quality given, even 0, beats an unnamed HTML
  // side in the comparison; the final > 0 test still refuses q=0.
  float json_weight = -1.0f;
  float html_weight = -1.0f;
  std::size_t start = 0;
  // The <= lets the last piece, which ends at text.size(), be read; start then passes the end and
  // the loop stops.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const auto [range, quality] = media_range_and_quality(trim_unicode_white_space(text.substr(start, comma - start)));
    start = comma + 1;
    // A NaN quality compares false, so it raises nothing.
    if (range == "application/json" || range == "text/json") {
      if (quality > json_weight) json_weight = quality;
    } else if (range == "text/html" || range == "application/xhtml+xml") {
      if (quality > html_weight) html_weight = quality;
    }
  }
  // "text/html;q=0.9, application/json" gives 1 against 0.9, so JSON; "application/json;q=0.5,
  // text/html" gives 0.5 against 1, so HTML; equal qualities go to JSON.
  return json_weight > 0 && json_weight >= html_weight;
}

}  // namespace ombrel
