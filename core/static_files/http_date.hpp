#pragma once
// HTTP dates of validators: Last-Modified written, If-Modified-Since read.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel {

/// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t when);

/// The time an IMF-fixdate, an RFC 850 date or an asctime date names; none
/// for any other text (the header is then ignored, as RFC 9110 asks).
std::optional<std::time_t> parse_http_date(std::string_view text) noexcept;

}  // namespace ombrel
