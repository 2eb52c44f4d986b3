#pragma once
// Response headers handlers often need (Content-Disposition, Content-Type,
// Location, Cache-Control) as small header maps, and the content-negotiation
// test that tells whether a client wants JSON rather than HTML.
//
// Values are built as given: a value that carries CR, LF or NUL is refused by
// the server when the response is written, which keeps header injection out.

#include <optional>
#include <string>
#include <string_view>

#include "core/base/text_map.hpp"

namespace ombrel {

/// A header map: names in ascending byte order.
using HeaderMap = SortedTextMap;

/// The one-entry map {name: value}.
HeaderMap headers_map(std::string_view name, std::string value);

/// `text` with CR and LF dropped and `"` and `\` preceded by a backslash:
/// the inside of a quoted-string. Everything else is kept as it is.
std::string escape_quoted_filename(std::string_view text);

/// The UTF-8 bytes of `text` percent-encoded (upper-case hex), except ASCII
/// letters, digits and "-", ".", "_", "~": an RFC 5987 ext-value's text.
std::string encode_filename_star(std::string_view text);

/// `attachment; filename="<quoted>"; filename*=UTF-8''<encoded>` for the base
/// name of `filename` (after the last "/" or "\", trimmed), even when empty.
std::string content_disposition_attachment(std::string_view filename);

/// "inline" when `filename` is absent or its base name empty; otherwise the
/// attachment form with "inline" in front.
std::string content_disposition_inline(std::optional<std::string_view> filename);

/// `media_type` + "; charset=" + the trimmed charset, unless the charset is
/// absent or blank, or the media type already names one ("charset=" in any
/// ASCII case): then `media_type` unchanged.
std::string content_type_value(std::string_view media_type, std::optional<std::string_view> charset);

/// {"Content-Disposition": attachment disposition of filename}.
HeaderMap attachment_headers(std::string_view filename);
/// {"Content-Disposition": inline disposition of filename}.
HeaderMap inline_headers(std::optional<std::string_view> filename);
/// {"Content-Type": content_type_value(media_type, charset)}.
HeaderMap content_type_headers(std::string_view media_type, std::optional<std::string_view> charset);
/// {"Location": url}, unchanged.
HeaderMap location_headers(std::string_view url);
/// {"Cache-Control": value}, unchanged.
HeaderMap cache_control_headers(std::string_view value);
/// The attachment disposition and {"Content-Type": media_type, or
/// "application/octet-stream" when absent}.
HeaderMap download_headers(std::string_view filename, std::optional<std::string_view> media_type);

/// Whether a client prefers JSON: `format_query` "json" (any ASCII case)
/// says yes; otherwise the Accept text decides, by the highest quality given
/// to application/json or text/json against text/html or
/// application/xhtml+xml. JSON wins ties but needs a quality above 0.
bool prefers_json(std::optional<std::string_view> accept, std::optional<std::string_view> format_query);

}  // namespace ombrel
