#pragma once
// Rendering for applications: the built-in texts plus the templates found
// under a templates directory, parsed once per directory and kept in one
// process-wide engine cache.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/json.hpp"
#include "core/templates/engine.hpp"

namespace ombrel {

/// (name, source text) pairs: the built-ins, then the application's files.
using TemplateSet = templates::TemplateSources;

/// The cached engine and the templates directory it was built from.
struct EngineCache {
  /// The directory in canonical form (absolute, links resolved) as text, or
  /// as given when it cannot be made canonical; invalid UTF-8 becomes U+FFFD.
  std::string root;
  std::shared_ptr<const templates::Engine> engine;
};

/// A failure of the functions below; `message` is the text shown to users.
struct TemplateFailure {
  std::string message;
};

/// The extension, besides "html" and "css", of files that
/// `collect_templates` registers: templates that are not HTML and so are
/// not escaped.
inline constexpr std::string_view kTemplateExtension = "tmpl";

/// Renders `template_name` with the members of `context` (an object) as its
/// variables, from the built-ins and the templates under `templates_root`.
/// The engine for a directory is built on the first render and reused
/// while the same directory is asked for; renders run outside the cache
/// lock on the shared, immutable engine.
std::variant<std::string, TemplateFailure> render_template(std::string_view template_name, const Json& context,
                                                           const std::filesystem::path& templates_root);

/// Appends the ".html", ".css" and ".tmpl" files under `dir` (recursively,
/// following links, in listing order) to `list`, named by their paths
/// relative to `root` with "/" separators. A directory or file that cannot
/// be listed or read fails the whole collection with the system's error
/// text; so does a link that leads back to a directory being walked.
std::optional<TemplateFailure> collect_templates(const std::filesystem::path& root, const std::filesystem::path& dir,
                                                 TemplateSet& list);

/// The built-ins alone, in their registration order.
TemplateSet builtin_template_set();

/// The cache key of a templates directory (see EngineCache::root).
std::string engine_cache_key(const std::filesystem::path& templates_root);

}  // namespace ombrel
