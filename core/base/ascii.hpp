#pragma once
// ASCII-only text helpers for protocol text (header names, tokens, methods,
// numbers written on the wire and in the log).

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrel {

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

/// `text` with its ASCII letters upper-cased ('get' gives 'GET'); other bytes unchanged.
inline std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

/// `text` with its ASCII letters lower-cased ('JSON' gives 'json'); other bytes unchanged.
inline std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

/// Appends the decimal digits of `value`.
inline void append_number(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace ombrel
