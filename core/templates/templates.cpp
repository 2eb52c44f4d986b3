/*
 * Builds, caches and uses the engine behind render_template. engine_for holds one process-wide
 * lock for the whole lookup or build: it returns the cached engine when the directory's key
 * matches, else joins the built-in sources with the files collect_templates finds and replaces the
 * single cached engine. The directory walk reads .html, .css and .tmpl files as UTF-8 and
 * remembers the directories on its current path to stop link cycles. Rendering runs after the lock
 * is released, on a shared_ptr that keeps its engine alive even if the cache moves on.
 */
#include "core/templates/templates.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/base/utf8.hpp"
#include "core/templates/builtins.hpp"

namespace ombrel {

namespace fs = std::filesystem;

namespace {

// The process-wide engine cache. A failure that escapes while the mutex is
// held (an allocation failure during a build) leaves it poisoned for good.
struct CacheSlot {
  std::mutex mutex;
  // One engine only: a render for another directory replaces it, so alternating between two roots
  // rebuilds on every switch.
  std::optional<EngineCache> cache;
  bool poisoned = false;
};

CacheSlot& cache_slot() {
  static CacheSlot* slot = new CacheSlot();  // never destroyed
  return *slot;
}

class PoisonOnUnwind {
 public:
  // Comparing against the count at construction poisons only for an exception thrown inside this
  // scope, not when the guard merely ends during an outer unwind.
  explicit PoisonOnUnwind(CacheSlot& slot) : slot_(slot), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) slot_.poisoned = true;
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

 private:
  CacheSlot& slot_;
  int exceptions_;
};

std::string path_text(const fs::path& path) { return utf8_lossy(path.string()); }

TemplateFailure system_failure(std::error_code code, const fs::path& path) {
  return TemplateFailure{path_text(path) + ": " + code.message()};
}

TemplateFailure errno_failure(int error, const fs::path& path) {
  return system_failure(std::error_code(error, std::system_category()), path);
}

// The text after the last "." of a name that does not start with it.
std::string_view extension_of(std::string_view file_name) noexcept {
  const std::size_t dot = file_name.rfind('.');
  // The dot == 0 test makes a name such as ".html" extensionless, so it is not registered.
  if (dot == std::string_view::npos || dot == 0) return {};
  return file_name.substr(dot + 1);
}

bool is_template_file(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::string_view extension = extension_of(name);
  return extension == "html" || extension == "css" || extension == kTemplateExtension;
}

std::optional<TemplateFailure> read_text(const fs::path& path, std::string& out) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return errno_failure(errno, path);
  char buffer[16384];
  std::size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, count);
  // errno is taken before fclose, which may change it.
  const int error = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (error != 0) return errno_failure(error, path);
  if (!is_valid_utf8(out)) return TemplateFailure{path_text(path) + ": stream did not contain valid UTF-8"};
  return std::nullopt;
}

struct DirectoryId {
  dev_t device;
  ino_t inode;
};

std::optional<TemplateFailure> collect_in(const fs::path& root, const fs::path& dir, TemplateSet& list,
                                          std::vector<DirectoryId>& walking) {
  struct stat info {};
  // stat follows links, so a link to a directory yields the target's device and inode, which is
  // what the loop check needs.
  if (::stat(dir.c_str(), &info) != 0) return errno_failure(errno, dir);
  // A link back to a directory being walked would recurse without end.
  for (const DirectoryId& seen : walking) {
    if (seen.device == info.st_dev && seen.inode == info.st_ino) return errno_failure(ELOOP, dir);
  }
  walking.push_back(DirectoryId{info.st_dev, info.st_ino});

  std::error_code error;
  fs::directory_iterator entries(dir, error);
  if (error) return system_failure(error, dir);
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) return system_failure(error, dir);
    const fs::path& path = entries->path();
    const fs::file_status status = fs::status(path, error);
    // A dangling link or an entry removed since listing is let through at this step.
    if (error && error != std::errc::no_such_file_or_directory) return system_failure(error, path);
    error.clear();
    if (fs::is_directory(status)) {
      if (auto failure = collect_in(root, path, list, walking)) return failure;
      continue;
    }
    if (!is_template_file(path)) continue;
    // Example: on POSIX, a file "pages/a\b.html" under root becomes the name "pages/a/b.html",
    // since any backslash turns into "/".
    std::string name = utf8_lossy(path.lexically_relative(root).generic_string());
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    std::string text;
    if (auto failure = read_text(path, text)) return failure;
    list.emplace_back(std::move(name), std::move(text));
  }
  // An increment failure that also ended the loop is reported here.
  if (error) return system_failure(error, dir);
  // Popped only on success; a failure abandons the whole walk, so the leftover entries are never
  // read.
  walking.pop_back();
  return std::nullopt;
}

std::string describe_failure(const templates::TemplateError& error) {
  const char* prefix = error.kind() == templates::TemplateError::Kind::context ? "invalid template context: "
                                                                               : "template render failed: ";
  return prefix + error.to_string();
}

// Where a missing template was looked for: a name misspelt and a server
// started from another working directory read differently.
std::string searched_where(const fs::path& templates_root) {
  std::error_code error;
  // A root that cannot be checked counts as not a directory.
  const bool directory = fs::is_directory(templates_root, error);
  std::string where = " (looked among the built-in templates and under " + engine_cache_key(templates_root);
  where += directory ? ")" : ", which is not a directory)";
  return where;
}

// The engine for `templates_root`, from the cache or built and cached.
std::variant<std::shared_ptr<const templates::Engine>, TemplateFailure> engine_for(const fs::path& templates_root) {
  std::string key = engine_cache_key(templates_root);
  CacheSlot& slot = cache_slot();
  // The lock stays held through the build, so concurrent first renders of one directory wait and
  // build it once.
  std::lock_guard lock(slot.mutex);
  // Once set, every later call fails here for the life of the process.
  if (slot.poisoned) return TemplateFailure{"template engine lock poisoned"};
  PoisonOnUnwind poison(slot);
  if (slot.cache && slot.cache->root == key) return slot.cache->engine;

  TemplateSet set = builtin_template_set();
  std::error_code error;
  const fs::file_status status = fs::status(templates_root, error);
  // A missing root, or a path component that is a file, is not a failure: the engine is built from
  // the built-ins alone.
  if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
    return system_failure(error, templates_root);
  }
  if (fs::is_directory(status)) {
    if (auto failure = collect_templates(templates_root, templates_root, set)) return std::move(*failure);
  }
  auto built = templates::Engine::build(set);
  // Nothing is cached on failure, so the next render tries the build again.
  if (auto* failure = std::get_if<templates::TemplateError>(&built)) {
    return TemplateFailure{"failed to load templates: " + failure->to_string()};
  }
  auto engine = std::get<std::shared_ptr<const templates::Engine>>(std::move(built));
  slot.cache = EngineCache{std::move(key), engine};
  return engine;
}

}  // namespace

TemplateSet builtin_template_set() {
  TemplateSet set;
  for (const templates::BuiltinTemplate& builtin : templates::builtin_templates()) {
    set.emplace_back(std::string(builtin.name), std::string(builtin.text));
  }
  return set;
}

std::string engine_cache_key(const fs::path& templates_root) {
  std::error_code error;
  // canonical fails for a path that does not exist, so such a root is keyed by its text as given,
  // e.g. "templates" stays relative.
  const fs::path canonical = fs::canonical(templates_root, error);
  return path_text(error ? templates_root : canonical);
}

std::optional<TemplateFailure> collect_templates(const fs::path& root, const fs::path& dir, TemplateSet& list) {
  std::vector<DirectoryId> walking;
  return collect_in(root, dir, list, walking);
}

std::variant<std::string, TemplateFailure> render_template(std::string_view template_name, const Json& context,
                                                           const fs::path& templates_root) {
  auto engine = engine_for(templates_root);
  if (auto* failure = std::get_if<TemplateFailure>(&engine)) return std::move(*failure);
  const auto& found = std::get<std::shared_ptr<const templates::Engine>>(engine);
  auto rendered = found->render(template_name, context);
  if (auto* error = std::get_if<templates::TemplateError>(&rendered)) {
    std::string message = describe_failure(*error);
    // When the requested name is not in the engine, the message also says where it was looked for.
    if (found->find(template_name) == nullptr) message += searched_where(templates_root);
    return TemplateFailure{std::move(message)};
  }
  return std::get<std::string>(std::move(rendered));
}

}  // namespace ombrel
