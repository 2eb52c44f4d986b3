#pragma once
// application/x-www-form-urlencoded, fed in any split, with the rules of
// Python's parse_qsl(keep_blank_values=True, errors="replace", separator="&")
// over the body decoded as UTF-8: pairs split at "&" only, empty pairs
// skipped, a pair without "=" is a name with an empty value, "+" is a blank
// (an escaped "%2B" stays "+"), escapes decode as UTF-8 with invalid
// sequences replaced by U+FFFD.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/multipart/form_error.hpp"

namespace ombrel {

/// One name or value of a urlencoded pair, decoded by the rules above.
std::string decode_form_component(std::string_view raw);

class UrlencodedReader {
 public:
  /// `max_fields` bounds the pieces between "&" (empty ones too, as the
  /// body's "&" count is what a huge body costs); `max_pair_bytes` bounds
  /// one raw pair, which is held until its "&" arrives.
  UrlencodedReader(std::size_t max_fields, std::size_t max_pair_bytes);

  std::optional<FormError> feed(std::string_view bytes);
  std::optional<FormError> finish();
  std::vector<std::pair<std::string, std::string>> take() { return std::move(fields_); }

 private:
  std::optional<FormError> end_pair();

  std::size_t max_fields_;
  std::size_t max_pair_bytes_;
  std::size_t pieces_ = 0;
  std::string pair_;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::optional<FormError> error_;
};

}  // namespace ombrel
