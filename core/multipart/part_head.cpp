/*
 * Validates a part's header lines and turns them into a PartHead. Every line must have the form
 * name: value with a token name, and all headers are kept lower-cased and decoded; then the first
 * Content-Disposition and Content-Type are picked out. The disposition is parsed with
 * parse_header_params and must be form-data with a name parameter. A filename parameter marks the
 * part as a file.
 */
#include "core/multipart/part_head.hpp"

#include "core/base/ascii.hpp"
#include "core/base/utf8.hpp"
#include "core/multipart/header_params.hpp"

namespace ombrel {

namespace {

bool is_token_char(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

FormError bad_head(std::string detail) { return FormError{400, "malformed multipart part head: " + detail}; }

}  // namespace

std::variant<PartHead, FormError> parse_part_head(const std::vector<std::string_view>& lines) {
  PartHead head;
  const std::string* disposition = nullptr;
  for (const std::string_view line : lines) {
    // Split at the first colon, so a value may itself contain colons, as in a URL.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return bad_head("a header line without ':'");
    const std::string_view name = line.substr(0, colon);
    if (name.empty()) return bad_head("a header line without a name");
    for (const char c : name) {
      // Blanks are not token characters, so "Content-Type : x", with a blank before the colon, is
      // refused.
      if (!is_token_char(c)) return bad_head("a header name with a character not allowed in it");
    }
    head.headers.emplace_back(to_lower_ascii(name), utf8_lossy(trim(line.substr(colon + 1))));
  }
  for (const auto& [name, value] : head.headers) {
    if (name == "content-disposition" && disposition == nullptr) disposition = &value;
    // The first occurrence of each header wins. An empty Content-Type counts as absent, so a later
    // one replaces it.
    if (name == "content-type" && head.content_type.empty()) head.content_type = value;
  }
  if (head.content_type.empty()) head.content_type = "text/plain";
  if (disposition == nullptr) return FormError{400, "multipart part has no Content-Disposition header"};
  const std::optional<HeaderParams> params = parse_header_params(*disposition);
  if (!params) return bad_head("its Content-Disposition cannot be read");
  // The leading value is already lower-cased, so Form-Data also matches.
  if (params->value != "form-data") return FormError{400, "multipart part is not form-data"};
  const std::string* name = params->find("name");
  // A present but empty name is accepted; only a missing one is refused.
  if (name == nullptr) return FormError{400, "multipart part has no name"};
  head.name = *name;  // header values are already valid UTF-8
  // Any filename parameter, even an empty one, makes FormReader treat the part as a file.
  if (const std::string* filename = params->find("filename")) head.filename = *filename;
  return head;
}

}  // namespace ombrel
