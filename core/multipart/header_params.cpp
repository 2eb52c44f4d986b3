/*
 * Parses a header value of the form value; name=param; name="quoted" from left to right with an
 * index into the text. It lower-cases the value and parameter names and collects the parameters in
 * order. Any break in the syntax yields nullopt rather than a partial result.
 */
#include "core/multipart/header_params.hpp"

#include "core/base/ascii.hpp"

namespace ombrel {

namespace {

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Parameter values stop at ";" unless quoted; names stop at "=" or ";".
bool ends_token(char c) noexcept { return c == ';' || c == '=' || is_blank(c); }

}  // namespace

// Names are compared exactly, so the caller must pass a lower-case name to match the stored
// lower-cased ones. Among duplicates, the first wins.
const std::string* HeaderParams::find(std::string_view name) const noexcept {
  for (const auto& [key, value] : params) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::optional<HeaderParams> parse_header_params(std::string_view text) {
  HeaderParams out;
  const std::size_t semicolon = text.find(';');
  // For example, " Multipart/Form-Data ; boundary=x" gives multipart/form-data. An empty value, as
  // in "; a=b", rejects the whole text.
  out.value = to_lower_ascii(trim(text.substr(0, semicolon)));
  if (out.value.empty()) return std::nullopt;
  if (semicolon == std::string_view::npos) return out;
  std::size_t i = semicolon + 1;
  while (true) {
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i == text.size()) return out;
    if (text[i] == ';') {  // an empty parameter, as in "a;;b=c" or a trailing ";"
      ++i;
      continue;
    }
    const std::size_t name_start = i;
    while (i < text.size() && !ends_token(text[i])) ++i;
    std::string name = to_lower_ascii(text.substr(name_start, i - name_start));
    while (i < text.size() && is_blank(text[i])) ++i;
    if (name.empty() || i == text.size() || text[i] != '=') return std::nullopt;
    ++i;
    while (i < text.size() && is_blank(text[i])) ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // Only \" and \\ are escapes: browsers send a backslash in a
        // filename unescaped, and old ones sent whole Windows paths.
        if (c == '\\' && i < text.size() && (text[i] == '"' || text[i] == '\\')) {
          value += text[i++];
        } else {
          value += c;
        }
      }
      if (!closed) return std::nullopt;
      while (i < text.size() && is_blank(text[i])) ++i;
      // After the closing quote only blanks and a semicolon may follow, so name="a"b is rejected.
      if (i < text.size() && text[i] != ';') return std::nullopt;
    } else {
      const std::size_t value_start = i;
      while (i < text.size() && text[i] != ';') ++i;
      value = std::string(trim(text.substr(value_start, i - value_start)));
    }
    // Duplicates are appended rather than replaced.
    out.params.emplace_back(std::move(name), std::move(value));
  }
}

}  // namespace ombrel
