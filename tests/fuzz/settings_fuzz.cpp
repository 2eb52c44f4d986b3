// Settings files and environment references, over arbitrary bytes: the input
// is loaded as a settings file (from an in-memory file). Checks: a failed
// load says why in one of its known forms and changes nothing it must not; a
// successful one keeps the file's root object as the document; every stored
// key and every dotted path into the document is found, read back resolved,
// and survives the typed readers; resolution keeps the value's shape and
// replaces a string only by the variable it names.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/settings/settings.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using ombrel::Json;
using ombrel::Settings;

// Variables the seed files refer to; the fuzzer finds their names there.
void set_environment() {
  ::setenv("OMBREL_FUZZ_HOST", "10.0.0.1", 1);
  ::setenv("OMBREL_FUZZ_PORT", "8080", 1);
  ::setenv("DEBUG", "yes", 1);
  ::setenv("EMPTY_VALUE", "", 1);
  ::unsetenv("OMBREL_ENV");
}

// One memory file, rewritten for every input; opened by its /proc path.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("ombrel-settings", 0)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  void write(std::string_view bytes) {
    if (::ftruncate(fd_, 0) != 0 ||
        ::pwrite(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      std::abort();
    }
  }
  const std::string& path() const noexcept { return path_; }

 private:
  int fd_;
  std::string path_;
};

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// `resolved` has the shape of `stored`; a string differs only where it was
// replaced by the value of the variable it names.
void check_resolved(const Json& stored, const Json& resolved) {
  if (stored.is_string()) {
    FUZZ_CHECK(resolved.is_string());
    if (resolved == stored) return;
    const char* variable = std::getenv(stored.get_ref<const std::string&>().c_str());
    FUZZ_CHECK(variable != nullptr && resolved.get_ref<const std::string&>() == variable);
    return;
  }
  FUZZ_CHECK(resolved.type() == stored.type() && resolved.size() == stored.size());
  if (stored.is_array()) {
    for (std::size_t i = 0; i < stored.size(); ++i) check_resolved(stored[i], resolved[i]);
  } else if (stored.is_object()) {
    for (auto member = stored.begin(), copy = resolved.begin(); member != stored.end(); ++member, ++copy) {
      FUZZ_CHECK(member.key() == copy.key());
      check_resolved(member.value(), copy.value());
    }
  } else {
    FUZZ_CHECK(resolved == stored);
  }
}

void read_every_way(const Settings& settings, const std::string& key) {
  FUZZ_CHECK(settings.contains(key));
  FUZZ_CHECK(settings.get(key).has_value());
  static_cast<void>(settings.get_str(key));
  static_cast<void>(settings.get_u64(key));
  static_cast<void>(settings.get_bool(key));
}

// Every dotted path of two or more pieces into the document whose pieces hold
// no "." finds the member it spells, resolved. Bounded, for deep documents.
void check_paths(const Settings& settings, const Json& object, const std::string& prefix, int depth,
                 std::size_t& budget) {
  for (const auto& [key, member] : object.items()) {
    if (budget == 0 || key.find('.') != std::string::npos) continue;
    --budget;
    const std::string path = depth == 0 ? key : prefix + "." + key;
    if (depth > 0) {
      read_every_way(settings, path);
      FUZZ_CHECK(*settings.get(path) == ombrel::resolve_value(member));
    }
    if (member.is_object() && depth < 8) check_paths(settings, member, path, depth + 1, budget);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemoryFile file;
  file.write(ombrel::fuzz::whole_input(data, size));

  Settings settings;
  settings.merge_map(Json{{"kept", "before"}});
  const std::optional<ombrel::Error> error = settings.load_json(file.path(), std::nullopt, {});
  if (error) {
    const std::string text = error->to_string();
    FUZZ_CHECK(starts_with(text, "invalid settings json " + file.path() + ": ") ||
               text == "settings json must be an object: " + file.path() || starts_with(text, "io error: "));
    FUZZ_CHECK(settings.document() == Json::object() && settings.get("kept") == Json("before"));
    return 0;
  }

  const Json parsed = Json::parse(ombrel::fuzz::whole_input(data, size));
  FUZZ_CHECK(settings.document() == parsed);
  FUZZ_CHECK(settings.loaded());
  if (const auto env = parsed.find("env"); env != parsed.end() && env->is_string()) FUZZ_CHECK(settings.env() == *env);

  // A key holding "." is a path, which never reaches the flat table.
  for (const auto& [key, stored] : settings.values()) {
    if (key.find('.') == std::string::npos) read_every_way(settings, key);
    check_resolved(stored, ombrel::resolve_value(stored));
  }
  for (const std::string& key : settings.keys()) {
    FUZZ_CHECK(ombrel::normalize_key(key) == key);
    if (key.find('.') == std::string::npos) read_every_way(settings, key);
  }
  std::size_t budget = 256;
  check_paths(settings, settings.document(), "", 0, budget);
  static_cast<void>(settings.host());
  static_cast<void>(settings.port());
  static_cast<void>(settings.debug());
  static_cast<void>(settings.reload());
  return 0;
}
