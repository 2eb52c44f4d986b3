#pragma once
// UTF-8 validity and repair.

#include <string>
#include <string_view>

namespace ombrel {

/// Decodes the well-formed sequence starting at byte `i` of `text` into
/// `*code_point` and returns its length; returns 0 when the bytes there are
/// not one (surrogates and overlong forms included).
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t* code_point) noexcept;

/// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

/// Whether `text` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text) noexcept;

/// `bytes` decoded as UTF-8 with every maximal invalid subpart replaced by
/// U+FFFD, the way Python's errors="replace" and WHATWG decoders do it.
std::string utf8_lossy(std::string_view bytes);

/// Same, moving the input through untouched when it is already valid.
std::string utf8_lossy(std::string&& bytes);

}  // namespace ombrel
