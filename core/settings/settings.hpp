#pragma once
// The settings store: values from a JSON settings file chosen by an
// environment name, values merged in from callers, and environment-variable
// references inside values, resolved each time a value is read.
//
// A plain value with no lock of its own; callers that share one guard it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace ombrel {

/// Trimmed of Unicode white space, "-" turned into "_", ASCII A-Z lower-cased.
std::string normalize_key(std::string_view key);

class Settings {
 public:
  /// Empty; `env` from OMBREL_ENV when set and valid text, else "dev".
  Settings();

  // Loading. Failures are returned; a failed load leaves the state as the
  // failing step found it.
  std::optional<Error> load_json(const std::optional<std::string>& path, const std::optional<std::string>& env,
                                 const std::vector<std::filesystem::path>& extra_roots);
  std::optional<Error> ensure_loaded(const std::vector<std::filesystem::path>& extra_roots);
  /// Inserts each member under its key as written and under its normal form,
  /// then marks the store loaded. A value that is not an object changes nothing.
  void merge_map(const Json& object);
  void clear();

  // Lookups: plain keys in the flat values table; dotted keys walk the loaded
  // document first, then the values table. Results are resolved, and readers
  // answer absent for whatever they cannot convert.
  std::optional<Json> get(std::string_view key) const;
  std::optional<std::string> get_str(std::string_view key) const;
  std::optional<std::uint64_t> get_u64(std::string_view key) const;
  std::optional<bool> get_bool(std::string_view key) const;
  bool contains(std::string_view key) const;
  /// The normal forms of all keys, each once.
  std::set<std::string> keys() const;

  // Named readers.
  std::string host() const;    // "127.0.0.1" when absent
  std::uint16_t port() const;  // low 16 bits; 3000 when absent
  bool debug() const;
  bool reload() const;  // "reload", else "reload.enabled"

  const std::string& env() const noexcept { return env_; }
  const Json& document() const noexcept { return document_; }
  const std::map<std::string, Json>& values() const noexcept { return values_; }
  bool loaded() const noexcept { return loaded_; }

 private:
  // The stored (unresolved) value a lookup finds, or null.
  const Json* find(std::string_view key) const;
  void insert_member(const std::string& key, const Json& value);

  std::string env_;
  Json document_ = Json::object();
  std::map<std::string, Json> values_;
  bool loaded_ = false;
};

/// Working directory and its parents, then `extra_roots`; canonical, de-duplicated.
std::vector<std::filesystem::path> search_roots(const std::vector<std::filesystem::path>& extra_roots);

/// The settings file named `file_name` in the first root holding it, else
/// the first "ombrel.*.json" entry of the first root that has one.
std::optional<std::filesystem::path> find_json_file(const std::vector<std::filesystem::path>& roots,
                                                    std::string_view file_name);

/// A string value that names an environment variable (two or more of A-Z and "_")
/// is replaced by that variable's value when it is set; arrays and objects recursively.
Json resolve_value(const Json& value);

}  // namespace ombrel
