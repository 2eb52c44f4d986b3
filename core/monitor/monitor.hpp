#pragma once
// The monitor page's configuration: whether it is enabled and at which URL
// path it lives, read from the settings and kept process-wide.

#include <string>
#include <string_view>

#include "core/settings/settings.hpp"

namespace ombrel::monitor {

/// The page's path when none is configured.
inline constexpr std::string_view kDefaultPath = "/__ombrel/monitor";

struct MonitorConfig {
  std::string path = std::string(kDefaultPath);
  bool enabled = false;

  /// `monitor.enabled` (else `cache.monitor.enabled`, else false) and
  /// `monitor.path` (else `cache.monitor.path`), normalised; a blank path
  /// gives the default.
  static MonitorConfig from_settings(const Settings& settings);

  bool operator==(const MonitorConfig&) const = default;
};

/// Trimmed, with one leading "/" and no trailing ones; the default path for
/// text that leaves nothing ("", blanks, only slashes).
std::string normalize_path(std::string_view text);

/// A copy of the process-wide configuration (the defaults if its lock is broken).
MonitorConfig current();

/// Replaces the process-wide configuration (dropped if its lock is broken).
void configure(MonitorConfig config);

}  // namespace ombrel::monitor
