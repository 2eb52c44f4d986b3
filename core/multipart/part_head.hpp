#pragma once
// The head of one multipart/form-data part: its header lines, and what its
// Content-Disposition and Content-Type say.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/multipart/form_error.hpp"

namespace ombrel {

/// A part head longer than this (its lines and their line ends) is refused
/// with 413: the parser holds a head in memory until it is complete.
inline constexpr std::size_t kMaxPartHeadBytes = 16 * 1024;

struct PartHead {
  /// The Content-Disposition "name" parameter, decoded as UTF-8 (invalid
  /// sequences replaced).
  std::string name;
  /// Set when the disposition has a "filename" parameter, even an empty one:
  /// the part is then a file. Kept as sent (a browser's "%22" stays), only
  /// invalid UTF-8 replaced; it is data, never a path.
  std::optional<std::string> filename;
  /// The part's Content-Type as sent, or "text/plain", the default for a
  /// form-data part.
  std::string content_type;
  /// Every header line in order: lower-cased name, value trimmed and decoded
  /// as UTF-8 (invalid sequences replaced).
  std::vector<std::pair<std::string, std::string>> headers;
};

/// Reads a complete head: its lines without their line ends (each may still
/// end in "\r" only if it was a bare "\r"; the caller strips one CR before
/// LF). Errors are 400s naming what is wrong.
std::variant<PartHead, FormError> parse_part_head(const std::vector<std::string_view>& lines);

}  // namespace ombrel
