#pragma once
// The `value; name=param; name="quoted \" param"` syntax that Content-Type
// and Content-Disposition share.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel {

struct HeaderParams {
  /// The leading value ("multipart/form-data", "form-data"), lower-cased.
  std::string value;
  /// Every parameter in order, names lower-cased, values unquoted (in a
  /// quoted string, \" and \\ stand for " and \; any other backslash is
  /// kept); duplicates kept.
  std::vector<std::pair<std::string, std::string>> params;

  /// The first parameter with this (lower-case) name.
  const std::string* find(std::string_view name) const noexcept;
};

/// Nullopt when the text breaks the syntax: an empty value, a parameter
/// without "=" or with an empty name, a quoted string left open, or
/// anything but ";" after a parameter.
std::optional<HeaderParams> parse_header_params(std::string_view text);

}  // namespace ombrel
