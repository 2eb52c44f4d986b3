/*
 * Holds the three fingerprint header pairs in one static array, and appends to a response header
 * list each pair whose name the handler's own headers lack, in the array's order.
 */
#include "core/http/fingerprint.hpp"

#include <algorithm>

#include "core/base/ascii.hpp"

namespace ombrel {

const std::array<HeaderPair, 3>& fingerprint_header_pairs() noexcept {
  static constexpr std::array<HeaderPair, 3> pairs{{
      {"X-Powered-By", "Ombrel Framework"},
      {"X-Framework", "Ombrel"},
      {"X-Ombrel-Version", OMBREL_VERSION},
  }};
  return pairs;
}

void apply_fingerprint_headers(HeaderList& headers) {
  // Only the handler's headers count: a fingerprint header appended here
  // never hides a later one.
  const std::size_t handler_count = headers.size();
  for (const HeaderPair& pair : fingerprint_header_pairs()) {
    // Recomputed on each pass because emplace_back may reallocate the list and invalidate an
    // iterator kept from an earlier pass.
    const auto end = headers.begin() + static_cast<std::ptrdiff_t>(handler_count);
    const bool present = std::any_of(
        headers.begin(), end, [&](const auto& header) { return equals_ignoring_ascii_case(header.first, pair.first); });
    if (!present) headers.emplace_back(pair.first, pair.second);
  }
}

}  // namespace ombrel
