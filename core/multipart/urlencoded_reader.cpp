/*
 * Parses a urlencoded body that arrives in any split into decoded name and value pairs. feed
 * appends each chunk to the raw pair in progress, and at every "&" end_pair counts the piece
 * against max_fields_ and decodes it; finish ends the last pair. The first error is stored in
 * error_ and returned again by later feed and finish calls.
 */
#include "core/multipart/urlencoded_reader.hpp"

#include "core/base/ascii.hpp"
#include "core/base/utf8.hpp"

namespace ombrel {

// Raw bytes are made valid UTF-8 before the escapes are decoded: Python
// decodes the body first, so an escaped byte never completes a raw one.
std::string decode_form_component(std::string_view raw) {
  const std::string text = utf8_lossy(raw);
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Escapes can yield invalid UTF-8, such as "%FF", so the result is repaired again.
  return utf8_lossy(std::move(bytes));
}

UrlencodedReader::UrlencodedReader(std::size_t max_fields, std::size_t max_pair_bytes)
    : max_fields_(max_fields), max_pair_bytes_(max_pair_bytes) {}

std::optional<FormError> UrlencodedReader::end_pair() {
  // Empty pieces count too, so "a&&b" uses three of max_fields_.
  if (++pieces_ > max_fields_) return FormError{413, "form has more than " + std::to_string(max_fields_) + " fields"};
  if (!pair_.empty()) {
    const std::size_t equals = pair_.find('=');
    const std::string_view pair(pair_);
    if (equals == std::string::npos) {
      fields_.emplace_back(decode_form_component(pair), std::string());
    } else {
      fields_.emplace_back(decode_form_component(pair.substr(0, equals)), decode_form_component(pair.substr(equals + 1)));
    }
  }
  pair_.clear();
  return std::nullopt;
}

std::optional<FormError> UrlencodedReader::feed(std::string_view bytes) {
  if (error_) return error_;
  while (!bytes.empty()) {
    const std::size_t amp = bytes.find('&');
    const std::string_view piece = bytes.substr(0, amp);
    // The limit is checked before appending, so pair_ never grows past max_pair_bytes_.
    if (pair_.size() + piece.size() > max_pair_bytes_) {
      error_ = FormError{413, "form field is larger than " + std::to_string(max_pair_bytes_) + " bytes"};
      return error_;
    }
    pair_.append(piece);
    if (amp == std::string_view::npos) break;
    if ((error_ = end_pair())) return error_;
    bytes.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<FormError> UrlencodedReader::finish() {
  if (error_) return error_;
  if ((error_ = end_pair())) return error_;
  return std::nullopt;
}

}  // namespace ombrel
