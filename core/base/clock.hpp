#pragma once
// Wall-clock time stamps as the JSON documents show them.

#include <chrono>
#include <cstdint>

namespace ombrel {

/// Milliseconds since the Unix epoch (rounded down); 0 when the clock reads
/// earlier than the epoch.
inline std::uint64_t wall_clock_ms() noexcept {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace ombrel
