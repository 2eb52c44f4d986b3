/*
 * Reads the monitor page's settings, normalising its path, and keeps one process-wide copy behind
 * a reader-writer lock. `current` copies that configuration out and `configure` replaces it.
 */
#include "core/monitor/monitor.hpp"

#include <shared_mutex>

#include "core/base/poison_lock.hpp"
#include "core/base/unicode_case.hpp"

namespace ombrel::monitor {

namespace {

PoisonLock<MonitorConfig, std::shared_mutex>& slot() {
  // Created on first use and never freed, so calls made during static destruction still find it.
  static auto* const instance = new PoisonLock<MonitorConfig, std::shared_mutex>();  // never destroyed
  return *instance;
}

}  // namespace

MonitorConfig MonitorConfig::from_settings(const Settings& settings) {
  MonitorConfig config;
  std::optional<bool> enabled = settings.get_bool("monitor.enabled");
  // "monitor.enabled" wins; the "cache." key is read only when it is absent, and the same order
  // applies to the path below.
  if (!enabled) enabled = settings.get_bool("cache.monitor.enabled");
  config.enabled = enabled.value_or(false);
  std::optional<std::string> path = settings.get_str("monitor.path");
  if (!path) path = settings.get_str("cache.monitor.path");
  if (path) config.path = normalize_path(*path);
  return config;
}

std::string normalize_path(std::string_view text) {
  text = trim_unicode_white_space(text);
  std::string path;
  // For example, " stats/ " trims to "stats/", gets "/" prepended and loses the trailing slash,
  // giving "/stats"; "///" ends up empty and falls back to the default.
  if (text.empty() || text.front() != '/') path = "/";
  path += text;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) return std::string(kDefaultPath);
  return path;
}

MonitorConfig current() {
  auto config = slot().read();
  // An empty result from the read means the lock is broken, so the defaults are returned.
  if (!config) return MonitorConfig{};
  return *config;
}

void configure(MonitorConfig config) {
  auto slot_config = slot().write();
  if (slot_config) *slot_config = std::move(config);
}

}  // namespace ombrel::monitor
