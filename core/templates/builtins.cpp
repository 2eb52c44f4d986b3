/*
 * Builds, once, a fixed table pairing each built-in template name with text found by file name in
 * the embedded asset table; the cache monitor name reuses the monitor page's text.
 */
#include "core/templates/builtins.hpp"

#include <array>

#include "core/templates/embedded_assets.hpp"

namespace ombrel::templates {

namespace {

// Linear scan of the embedded table by exact file name; a name not found gives an empty view.
std::string_view asset(std::string_view file) noexcept {
  for (std::size_t i = 0; i < kEmbeddedAssetCount; ++i) {
    if (kEmbeddedAssets[i].file == file) return kEmbeddedAssets[i].text;
  }
  return {};  // the build embeds every file named here
}

}  // namespace

std::span<const BuiltinTemplate> builtin_templates() noexcept {
  static const std::array<BuiltinTemplate, 6> builtins = {{
      {"ombrel/macros.html", asset("macros.html")},
      {"ombrel/base.html", asset("base.html")},
      {"ombrel/components.css", asset("components.css")},
      {"ombrel/monitor.html", asset("monitor.html")},
      {"ombrel/cache_monitor.html", asset("monitor.html")},
      {"ombrel/form.js", asset("form.js")},
  }};
  return builtins;
}

}  // namespace ombrel::templates
