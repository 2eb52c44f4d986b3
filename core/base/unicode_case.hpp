#pragma once
// Full Unicode case mapping (one code point may map to several, as
// "ß" -> "SS") and the White_Space property. All-ASCII text takes a fast path.

#include <string>
#include <string_view>

namespace ombrel {

/// Full upper-casing of UTF-8 text; invalid bytes are kept as they are.
std::string to_upper_full(std::string_view text);
/// Full lower-casing of UTF-8 text; invalid bytes are kept as they are.
std::string to_lower_full(std::string_view text);
/// Whether the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp) noexcept;
/// `text` without leading and trailing Unicode White_Space.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

}  // namespace ombrel
