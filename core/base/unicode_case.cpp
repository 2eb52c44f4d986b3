/*
 * Maps case and trims white space in UTF-8 text. map_case walks the text and flips ASCII letters
 * directly. For each decoded code point it binary-searches a sorted table whose rows give up to
 * three replacement code points. Bytes that do not decode are copied one at a time, unchanged.
 * trim_unicode_white_space decodes from both ends and stops at the first code point that is not
 * white space or does not decode.
 */
#include "core/base/unicode_case.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/base/utf8.hpp"

namespace ombrel {

namespace {

struct CaseRow {
  char32_t from;
  std::uint8_t count;
  char32_t to[3];
};

#include "core/base/unicode_case_tables.inc"

template <std::size_t N>
std::string map_case(std::string_view text, const CaseRow (&rows)[N], char ascii_from, char ascii_to) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      // Within the given ASCII range, XOR 0x20 flips the case bit: 'a' (0x61) becomes 'A' (0x41).
      // Other bytes are copied as they are.
      out.push_back(c >= ascii_from && c <= ascii_to ? static_cast<char>(c ^ 0x20) : c);
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = decode_utf8(text, i, &cp);
    if (len == 0) {  // not UTF-8: keep the byte
      out.push_back(c);
      ++i;
      continue;
    }
    // lower_bound needs the rows sorted ascending by from. A code point with no row lands on a
    // larger row or on the end.
    const CaseRow* row =
        std::lower_bound(std::begin(rows), std::end(rows), cp, [](const CaseRow& r, char32_t v) { return r.from < v; });
    if (row != std::end(rows) && row->from == cp) {
      for (std::uint8_t k = 0; k < row->count; ++k) append_utf8(out, row->to[k]);
    } else {
      // A code point with no row keeps its original bytes.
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
    const std::size_t len = decode_utf8(text, begin, &cp);
    if (len == 0 || !is_unicode_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    const std::size_t len = decode_utf8(text, start, &cp);
    // Stops when the bytes stepped back over do not form one sequence that ends exactly at end.
    // For "a\x80", start backs up to 'a', which decodes to length 1, not 2.
    if (len != end - start || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace ombrel
