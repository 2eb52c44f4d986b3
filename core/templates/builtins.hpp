#pragma once
// The six built-in texts registered before every application template: the
// component library, the base page, the stylesheet, the monitor page (under
// two names) and the form script. Their sources live in assets/ and are
// compiled into the library.

#include <span>
#include <string_view>

namespace ombrel::templates {

struct BuiltinTemplate {
  std::string_view name;
  std::string_view text;
};

/// "ombrel/macros.html", "ombrel/base.html", "ombrel/components.css",
/// "ombrel/monitor.html", "ombrel/cache_monitor.html" (the monitor page's
/// text again) and "ombrel/form.js", in that order.
std::span<const BuiltinTemplate> builtin_templates() noexcept;

}  // namespace ombrel::templates
