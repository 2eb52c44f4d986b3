/*
 * Implements the settings store. load_json picks a JSON file (an explicit path, or
 * "ombrel.<env>.json" searched through the working directory, its parents and extra roots), parses
 * it, keeps the whole document, and copies its "config" object (or its top-level members) into a
 * flat values table under both the written key and its normal form. Lookups go through find, which
 * tries exact keys before normal forms and walks dotted paths through the document before the
 * values table. Every read resolves environment-variable references afresh, and the typed readers
 * convert the result or answer absent. ensure_loaded does nothing once the store is marked loaded,
 * which merge_map also does; clear resets that mark.
 */
#include "core/settings/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "core/base/ascii.hpp"
#include "core/base/unicode_case.hpp"
#include "core/base/utf8.hpp"

namespace ombrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEnvVariable = "OMBREL_ENV";
constexpr std::string_view kDefaultEnv = "dev";

// Only ASCII bytes change, so multi-byte UTF-8 sequences pass through untouched and the length
// stays the same.
char normal_byte(char c) noexcept { return c == '-' ? '_' : ascii_lower(c); }

// Whether `key` has the normal form `normal`, without building it. The byte
// mapping keeps lengths, so a byte-by-byte comparison is enough.
bool has_normal_form(std::string_view key, std::string_view normal) noexcept {
  // Only the stored key is trimmed, because `normal` is already a normal form: stored " Max-Age "
  // trims to "Max-Age" and maps byte by byte to "max_age".
  key = trim_unicode_white_space(key);
  return key.size() == normal.size() &&
         std::equal(key.begin(), key.end(), normal.begin(), [](char k, char n) { return normal_byte(k) == n; });
}

/// The variable's value when it is set and is valid UTF-8.
std::optional<std::string> environment_text(const std::string& name) {
  // An unset variable and a value that is not valid UTF-8 both yield nothing, so callers fall back
  // to their own default.
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Used at construction and by clear; load_json consults the variable again itself.
std::string initial_env() { return environment_text(std::string(kEnvVariable)).value_or(std::string(kDefaultEnv)); }

// Needs at least two bytes, all A-Z or underscore: "HOME_DIR" and "__" qualify, while "A", "Home"
// and "X1" do not.
bool is_env_reference(std::string_view text) noexcept {
  return text.size() >= 2 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

// A member of one object level: the exact key, else the first key (in key
// order) with the piece's normal form. Works for the values table and for
// JSON objects alike.
template <class Members>
const Json* find_member(const Members& members, std::string_view piece) {
  // An exact key wins. Otherwise the scan compares normal forms, so the piece "Max-Age" finds the
  // key "max_age".
  if (auto it = members.find(std::string(piece)); it != members.end()) return &it->second;
  const std::string normal = normalize_key(piece);
  for (const auto& [key, value] : members) {
    if (has_normal_form(key, normal)) return &value;
  }
  return nullptr;
}

// Walks a dotted path from `root`; every piece, empty ones included, must
// name a member of an object.
template <class Members>
const Json* walk_path(const Members& root, std::string_view path) {
  // With no dot, substr(0, npos) is the whole path and the loop never runs. "a..b" has an empty
  // middle piece, which only a key that trims to nothing can match.
  std::size_t dot = path.find('.');
  const Json* current = find_member(root, path.substr(0, dot));
  while (current != nullptr && dot != std::string_view::npos) {
    // A non-object partway through ends the walk: for "db.port.x", where db.port is 5432, nothing
    // is found.
    if (!current->is_object()) return nullptr;
    path.remove_prefix(dot + 1);
    dot = path.find('.');
    current = find_member(current->get_ref<const Json::object_t&>(), path.substr(0, dot));
  }
  return current;
}

std::optional<std::string> text_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      // Scalars become plain text without JSON quoting, so true gives "true" and 8080 gives
      // "8080".
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::string:
      return value.get<std::string>();
    // Floats, null and containers come back as the text write_json produces for them.
    case Json::value_t::number_float:
    case Json::value_t::null:
    case Json::value_t::array:
    case Json::value_t::object:
      return write_json(value);
    default:
      return std::nullopt;
  }
}

// An optional "+" then decimal digits only; overflow is no number.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // One leading plus is dropped first, because from_chars accepts no sign for unsigned types.
  // "+42" gives 42, while "", "+", "-1", " 42" and "42x" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t number = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, number);
  // The empty check also covers a lone "+". ec catches non-digits and overflow beyond 64 bits, and
  // `stop` catches trailing bytes.
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  return number;
}

std::optional<std::uint64_t> u64_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case Json::value_t::number_integer:
      // Two's complement: minus one reads as the largest value.
      return static_cast<std::uint64_t>(value.get<std::int64_t>());
    case Json::value_t::string:
      // Digits inside strings count, so "8080" reads as 8080; booleans, floats and other kinds are
      // absent.
      return parse_decimal(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

// Only "1", or on/yes/true in any ASCII case, is true. Any other string, including "2" and "",
// reads as false rather than absent.
bool is_true_word(std::string_view text) {
  return text == "1" || equals_ignoring_ascii_case(text, "on") || equals_ignoring_ascii_case(text, "yes") ||
         equals_ignoring_ascii_case(text, "true");
}

std::optional<bool> bool_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      // Signed integers count as true only when positive, so -1 is false; unsigned values count as
      // true when they are non-zero.
      return value.get<std::int64_t>() > 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return false;
    case Json::value_t::string:
      return is_true_word(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

std::error_code last_system_error() { return std::error_code(errno, std::system_category()); }

// The whole file as UTF-8 text; content that is not UTF-8 is a read failure.
std::optional<Error> read_text_file(const fs::path& file, std::string& out) {
  // O_NONBLOCK keeps a FIFO that happens to carry a settings name from
  // blocking the open; regular files ignore it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // A failed open, such as a missing file or denied permission, comes back as an I/O error
  // carrying errno.
  if (fd < 0) return Error::io(last_system_error());
  std::array<char, 16384> buffer;
  for (;;) {
    // Reads 16 KiB blocks until read returns 0, retrying interrupted calls.
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // The code is taken before close, which can overwrite errno.
      const std::error_code code = last_system_error();
      ::close(fd);
      return Error::io(code);
    }
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Validation runs on the whole text, because a multi-byte sequence may straddle two blocks.
  if (!is_valid_utf8(out)) return Error::io(std::make_error_code(std::errc::illegal_byte_sequence));
  return std::nullopt;
}

// The reader's text without its "[json.exception.parse_error.101] " tag.
std::string describe_json_error(const Json::exception& error) {
  std::string_view text = error.what();
  if (text.starts_with('[')) {
    if (const std::size_t close = text.find("] "); close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

}  // namespace

std::string normalize_key(std::string_view key) {
  // Trims first, then maps each byte, so "  Max-Age " becomes "max_age".
  std::string out(trim_unicode_white_space(key));
  for (char& c : out) c = normal_byte(c);
  return out;
}

Json resolve_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      // Only a whole-string reference is replaced: "HOME" is, while "$HOME" or "home" are not. An
      // unset or non-UTF-8 variable leaves the string as written, so "PORT" stays "PORT".
      if (is_env_reference(text)) {
        if (auto replacement = environment_text(text)) return Json(std::move(*replacement));
      }
      return value;
    }
    case Json::value_t::array: {
      // Containers are rebuilt element by element so nested references resolve too.
      Json out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      items.reserve(value.size());
      for (const Json& item : value.get_ref<const Json::array_t&>()) items.push_back(resolve_value(item));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      auto& members = out.get_ref<Json::object_t&>();
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        // Source members arrive in key order, so hinting at the end makes each insertion cheap.
        members.emplace_hint(members.end(), key, resolve_value(member));
      }
      return out;
    }
    default:
      return value;
  }
}

std::vector<fs::path> search_roots(const std::vector<fs::path>& extra_roots) {
  std::vector<fs::path> candidates;
  std::error_code ec;
  // If the working directory cannot be read, only the extra roots are searched.
  fs::path dir = fs::current_path(ec);
  if (!ec) {
    for (;;) {
      candidates.push_back(dir);
      fs::path parent = dir.parent_path();
      // The climb stops at the filesystem root, where a path is its own parent, or when no parent
      // is left.
      if (parent == dir || parent.empty()) break;
      dir = std::move(parent);
    }
  }
  candidates.insert(candidates.end(), extra_roots.begin(), extra_roots.end());

  std::vector<fs::path> roots;
  std::set<std::string> seen;
  for (fs::path& root : candidates) {
    // Canonical forms let a symlinked and a real path count once; a root that cannot be resolved,
    // such as a missing one, is kept as given. First-seen order keeps nearer directories ahead of
    // farther ones and extra roots.
    fs::path canonical = fs::canonical(root, ec);
    fs::path chosen = ec ? std::move(root) : std::move(canonical);
    if (seen.insert(chosen.string()).second) roots.push_back(std::move(chosen));
  }
  return roots;
}

std::optional<fs::path> find_json_file(const std::vector<fs::path>& roots, std::string_view file_name) {
  std::error_code ec;
  for (const fs::path& root : roots) {
    // The environment's own file in any root beats the fallback scan, even when a nearer root
    // holds another settings file.
    fs::path candidate = root / file_name;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  // No file of the environment's name anywhere: take any settings file,
  // from the nearest root that has one.
  for (const fs::path& root : roots) {
    std::optional<fs::path> first;
    // An unreadable root sets ec and is skipped. An error during iteration ends that root's scan
    // with what it found so far.
    fs::directory_iterator it(root, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& entry = it->path();
      const std::string name = entry.filename().string();
      // Among several matches the smallest path wins, so "ombrel.dev.json" comes before
      // "ombrel.prod.json" whatever order the directory lists them in.
      if (name.size() < 7 || !name.starts_with("ombrel.") || !name.ends_with(".json") || !is_valid_utf8(name)) continue;
      if (!first || entry < *first) first = entry;
    }
    if (first) return first;
  }
  return std::nullopt;
}

Settings::Settings() : env_(initial_env()) {}

void Settings::insert_member(const std::string& key, const Json& value) {
  // "Max-Age": 5 yields entries "Max-Age" and "max_age". A later insert of either key replaces
  // only that entry.
  values_.insert_or_assign(key, value);
  std::string normal = normalize_key(key);
  if (normal != key) values_.insert_or_assign(std::move(normal), value);
}

void Settings::merge_map(const Json& object) {
  if (!object.is_object()) return;
  for (const auto& [key, value] : object.get_ref<const Json::object_t&>()) insert_member(key, value);
  // Even an empty object marks the store loaded, which stops ensure_loaded from reading a file
  // afterwards.
  loaded_ = true;
}

void Settings::clear() {
  // Back to the constructed state, re-reading OMBREL_ENV, so the next ensure_loaded searches for a
  // file again.
  env_ = initial_env();
  document_ = Json::object();
  values_.clear();
  loaded_ = false;
}

std::optional<Error> Settings::load_json(const std::optional<std::string>& path, const std::optional<std::string>& env,
                                         const std::vector<fs::path>& extra_roots) {
  fs::path file;
  std::string shown;  // the path as messages name it
  if (path) {
    std::error_code ec;
    // With an explicit path, env and the extra roots play no part in choosing the file.
    if (!fs::is_regular_file(*path, ec)) return Error::message("settings json not found: " + *path);
    file = *path;
    shown = *path;
  } else {
    // The name sticks even when the load fails later.
    env_ = env ? *env : environment_text(std::string(kEnvVariable)).value_or(env_);
    std::optional<fs::path> found = find_json_file(search_roots(extra_roots), "ombrel." + env_ + ".json");
    // Finding no file is not an error: the store counts as loaded with whatever values it already
    // holds.
    if (!found) {
      loaded_ = true;
      return std::nullopt;
    }
    file = std::move(*found);
    shown = file.string();
  }

  std::string text;
  // A read or parse failure returns before document_ or values_ change.
  if (auto error = read_text_file(file, text)) return error;
  Json root;
  try {
    root = Json::parse(text);
  } catch (const Json::exception& error) {
    return Error::message("invalid settings json " + shown + ": " + describe_json_error(error));
  }
  if (!root.is_object()) return Error::message("settings json must be an object: " + shown);

  // A string "env" member renames the environment after the file is chosen; no other file is
  // sought.
  document_ = std::move(root);
  const auto& members = document_.get_ref<const Json::object_t&>();
  const auto env_member = members.find("env");
  if (env_member != members.end() && env_member->second.is_string()) env_ = env_member->second.get<std::string>();

  const auto config = members.find("config");
  // With a "config" object, only its members enter the values table; otherwise every top-level
  // member except "env" and "commands" does. document_ keeps the full file either way.
  if (config != members.end() && config->second.is_object()) {
    merge_map(config->second);
  } else {
    for (const auto& [key, value] : members) {
      if (key != "env" && key != "commands") insert_member(key, value);
    }
  }
  // Commands already present (merged earlier or from an earlier file) win.
  const auto commands = members.find("commands");
  if (commands != members.end() && commands->second.is_object()) values_.try_emplace("commands", commands->second);

  loaded_ = true;
  return std::nullopt;
}

std::optional<Error> Settings::ensure_loaded(const std::vector<fs::path>& extra_roots) {
  // Failed loads return before loaded_ is set, so a later call tries again.
  if (loaded_) return std::nullopt;
  return load_json(std::nullopt, std::nullopt, extra_roots);
}

const Json* Settings::find(std::string_view key) const {
  if (key.find('.') != std::string_view::npos) {
    // Dotted keys walk the whole file first, where a "config" file's members sit under "config",
    // then the values table, where they sit at the top.
    if (const Json* found = walk_path(document_.get_ref<const Json::object_t&>(), key)) return found;
    return walk_path(values_, key);
  }
  // Plain keys never consult the document, only the values table.
  if (values_.empty()) return nullptr;
  // The key as given, then its normal form as a stored key, then a scan of normal forms.
  // get("Max-Age") misses the exact key, then hits the stored "max_age".
  if (auto it = values_.find(std::string(key)); it != values_.end()) return &it->second;
  const std::string normal = normalize_key(key);
  if (auto it = values_.find(normal); it != values_.end()) return &it->second;
  for (const auto& [name, value] : values_) {
    if (has_normal_form(name, normal)) return &value;
  }
  return nullptr;
}

std::optional<Json> Settings::get(std::string_view key) const {
  const Json* found = find(key);
  if (found == nullptr) return std::nullopt;
  // Resolution works on a copy at every read, so the stored value keeps its reference and
  // environment changes show on the next read.
  return resolve_value(*found);
}

std::optional<std::string> Settings::get_str(std::string_view key) const {
  const auto value = get(key);
  return value ? text_of(*value) : std::nullopt;
}

std::optional<std::uint64_t> Settings::get_u64(std::string_view key) const {
  const auto value = get(key);
  return value ? u64_of(*value) : std::nullopt;
}

std::optional<bool> Settings::get_bool(std::string_view key) const {
  const auto value = get(key);
  return value ? bool_of(*value) : std::nullopt;
}

bool Settings::contains(std::string_view key) const { return find(key) != nullptr; }

std::set<std::string> Settings::keys() const {
  std::set<std::string> out;
  // A written key and its normal-form twin collapse into one, so "Max-Age" and "max_age" give a
  // single "max_age".
  for (const auto& entry : values_) out.insert(normalize_key(entry.first));
  return out;
}

std::string Settings::host() const { return get_str("host").value_or("127.0.0.1"); }

std::uint16_t Settings::port() const {
  const auto port = get_u64("port");
  // Only the low 16 bits are kept: 70000 becomes 4464, 65536 becomes 0, and -1 (read as the
  // largest u64) becomes 65535.
  return port ? static_cast<std::uint16_t>(*port & 0xFFFF) : 3000;
}

bool Settings::debug() const { return get_bool("debug").value_or(false); }

bool Settings::reload() const {
  auto reload = get_bool("reload");
  // The nested key is consulted only when "reload" is absent or unconvertible, e.g. an object like
  // {"enabled": true}; a false "reload" still wins.
  if (!reload) reload = get_bool("reload.enabled");
  return reload.value_or(false);
}

}  // namespace ombrel
