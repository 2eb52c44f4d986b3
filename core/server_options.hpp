#pragma once
// Per-server settings shared by every connection, and the fingerprint headers.
// No Boost here: the Python bindings use this header directly.

#include <array>
#include <string_view>
#include <utility>

#include "core/request.hpp"

namespace ombrel {

struct ListenOptions {
  /// Add the fingerprint headers to every response.
  bool fingerprint = false;
};

using HeaderPair = std::pair<std::string_view, std::string_view>;

/// X-Powered-By, X-Framework and X-Ombrel-Version, in that order.
const std::array<HeaderPair, 3>& fingerprint_header_pairs() noexcept;

/// Appends each fingerprint header the list does not already hold (names
/// compared ignoring ASCII case); a handler's own value always stays.
void apply_fingerprint_headers(HeaderList& headers);

}  // namespace ombrel
