/*
 * Validates, decodes, encodes and repairs UTF-8. sequence_length classifies one sequence by its
 * lead byte and the allowed range of its second byte. decode_utf8 extracts a code point from it,
 * is_valid_utf8 scans with it, and utf8_lossy copies valid sequences and replaces each maximal
 * invalid subpart with U+FFFD. append_utf8 does the reverse, writing one code point as bytes.
 */
#include "core/base/utf8.hpp"

#include <cstdint>

namespace ombrel {

namespace {

// Length of the well-formed sequence starting at `i`, or 0 when the bytes at
// `i` are not one. `*bad` receives how many bytes form the maximal invalid
// subpart that a single U+FFFD replaces.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t* bad) noexcept {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  const std::size_t n = s.size();
  // cont checks byte k against a range and fails past the end of the text, so a truncated sequence
  // counts as invalid and is never read out of bounds.
  auto cont = [&](std::size_t k, std::uint8_t lo = 0x80, std::uint8_t hi = 0xBF) {
    if (i + k >= n) return false;
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    return b >= lo && b <= hi;
  };
  *bad = 1;
  if (b0 < 0x80) return 1;
  // Leads C0 and C1 are left out because they can only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  std::size_t len = 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // E0 with a second byte below A0, or F0 below 90, would be overlong. F4 above 8F would exceed
    // U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A bad second byte leaves bad at 1, and a bad later byte sets it to k. So E2 82 41 gives bad 2:
  // one U+FFFD for E2 82, then 'A'.
  if (!cont(1, lo, hi)) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (!cont(k)) {
      *bad = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t* code_point) noexcept {
  std::size_t bad;
  const std::size_t len = sequence_length(text, i, &bad);
  if (len == 0) return 0;
  // Indexed by length, each mask keeps the payload bits of the lead byte. C3 A9 gives (0xC3 &
  // 0x1F) << 6 | (0xA9 & 0x3F) = 0xE9.
  static constexpr std::uint8_t kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t value = static_cast<std::uint8_t>(text[i]) & kLeadBits[len];
  for (std::size_t k = 1; k < len; ++k) value = (value << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
  *code_point = value;
  return len;
}

void append_utf8(std::string& out, char32_t cp) {
  // The range of cp picks the length. 0xE9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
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

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  // Fast path over ASCII, eight bytes at a time would be nicer; a byte loop is
  // already cheap for the short texts met per request.
  while (i < text.size()) {
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad;
    const std::size_t len = sequence_length(text, i, &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  // Valid input, the common case, is copied whole.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // The slack covers a few replacements, each of which writes 3 bytes in place of 1 to 3.
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad;
    const std::size_t len = sequence_length(bytes, i, &bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping bad bytes at once, rather than one byte, lets a single replacement stand for a
      // truncated sequence.
      i += bad;
    } else {
      out.append(bytes.data() + i, len);
      i += len;
    }
  }
  return out;
}

std::string utf8_lossy(std::string&& bytes) {
  // Valid input is moved out without a copy. Invalid input goes through the view overload.
  if (is_valid_utf8(bytes)) return std::move(bytes);
  return utf8_lossy(std::string_view(bytes));
}

}  // namespace ombrel
