/*
 * Turns request bytes into text: the body as lossy UTF-8, and the query string into a map keyed by
 * percent-decoded names, where the first occurrence of a key wins.
 */
#include "core/http/request.hpp"

#include "core/base/ascii.hpp"
#include "core/base/utf8.hpp"

namespace ombrel {

std::string Request::body_str() const { return utf8_lossy(std::string_view(body)); }

std::string percent_decode(std::string_view input) {
  std::string bytes;
  bytes.reserve(input.size());
  for (std::size_t i = 0; i < input.size();) {
    const char c = input[i];
    // A "%" needs two more characters; "%4" at the end, or "%" followed by non-hex characters,
    // falls through and is copied as it is.
    if (c == '%' && i + 2 < input.size()) {
      const int hi = hex_digit_value(input[i + 1]);
      const int lo = hex_digit_value(input[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 3;
        continue;
      }
    }
    // A decoded "%2B" stays "+" because escapes are handled above; only a literal "+" becomes a
    // blank.
    bytes.push_back(c == '+' ? ' ' : c);
    ++i;
  }
  return utf8_lossy(std::move(bytes));
}

ParsedQuery parse_query(std::string_view query) {
  ParsedQuery out;
  out.text = std::string(query);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    std::string key = percent_decode(piece.substr(0, eq));
    // Keys are compared after decoding, so "a=1&a=2" keeps 1, and an empty key as in "=x" is
    // skipped.
    if (key.empty() || out.contains(key)) continue;
    // A piece without "=", such as "flag", maps to an empty value.
    std::string value = eq == std::string_view::npos ? std::string{} : percent_decode(piece.substr(eq + 1));
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace ombrel
