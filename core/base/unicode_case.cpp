#include "core/base/unicode_case.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace ombrel {

namespace {

struct CaseRow {
  char32_t from;
  std::uint8_t count;
  char32_t to[3];
};

#include "core/base/unicode_case_tables.inc"

// Decodes one UTF-8 sequence at `i`; returns its length, 0 when invalid.
std::size_t decode(std::string_view s, std::size_t i, char32_t* cp) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t value;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, value = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, value = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  const bool overlong = (len == 3 && value < 0x800) || (len == 4 && value < 0x10000);
  if (overlong || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *cp = value;
  return len;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

template <std::size_t N>
std::string map_case(std::string_view text, const CaseRow (&rows)[N], char ascii_from, char ascii_to) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c >= ascii_from && c <= ascii_to ? static_cast<char>(c ^ 0x20) : c);
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = decode(text, i, &cp);
    if (len == 0) {  // not UTF-8: keep the byte
      out.push_back(c);
      ++i;
      continue;
    }
    const CaseRow* row =
        std::lower_bound(std::begin(rows), std::end(rows), cp, [](const CaseRow& r, char32_t v) { return r.from < v; });
    if (row != std::end(rows) && row->from == cp) {
      for (std::uint8_t k = 0; k < row->count; ++k) encode(row->to[k], out);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string to_upper_full(std::string_view text) { return map_case(text, kUpperRows, 'a', 'z'); }

std::string to_lower_full(std::string_view text) { return map_case(text, kLowerRows, 'A', 'Z'); }

bool is_unicode_white_space(char32_t cp) noexcept {
  return std::find(std::begin(kWhiteSpace), std::end(kWhiteSpace), cp) != std::end(kWhiteSpace);
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    const std::size_t len = decode(text, begin, &cp);
    if (len == 0 || !is_unicode_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    const std::size_t len = decode(text, start, &cp);
    if (len != end - start || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace ombrel
