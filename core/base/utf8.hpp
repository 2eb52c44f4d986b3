#pragma once
// UTF-8 validity and repair.

#include <string>
#include <string_view>

namespace ombrel {

/// Whether `text` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text) noexcept;

/// `bytes` decoded as UTF-8 with every maximal invalid subpart replaced by
/// U+FFFD, the way Python's errors="replace" and WHATWG decoders do it.
std::string utf8_lossy(std::string_view bytes);

/// Same, moving the input through untouched when it is already valid.
std::string utf8_lossy(std::string&& bytes);

}  // namespace ombrel
