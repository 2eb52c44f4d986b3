#pragma once
// The fingerprint headers a server adds when its options ask for them.

#include <array>
#include <string_view>
#include <utility>

#include "core/http/request.hpp"

namespace ombrel {

using HeaderPair = std::pair<std::string_view, std::string_view>;

/// X-Powered-By, X-Framework and X-Ombrel-Version, in that order.
const std::array<HeaderPair, 3>& fingerprint_header_pairs() noexcept;

/// Appends each fingerprint header the list does not already hold (names
/// compared ignoring ASCII case); a handler's own value always stays.
void apply_fingerprint_headers(HeaderList& headers);

}  // namespace ombrel
