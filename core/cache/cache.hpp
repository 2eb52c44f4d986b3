#pragma once
// The process-wide key/value cache: string keys, JSON values, an optional
// expiry per entry (tested lazily, on access and listing), and a bounded log
// of the mutations (set, delete, clear) for the monitor page.
//
// Failures are message texts ("cache lock poisoned", "cache is not
// configured", the driver messages), never exceptions.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/base/json.hpp"
#include "core/base/poison_lock.hpp"
#include "core/cache/backend.hpp"
#include "core/settings/settings.hpp"

namespace ombrel::cache {

/// The in-memory driver's name, and the one other spelling it accepts.
inline constexpr std::string_view kMemoryDriver = "memory";
inline constexpr std::string_view kMemoryDriverAlias = "in-memory";

/// How long an entry stays live after it is written.
using Ttl = std::chrono::nanoseconds;

inline constexpr std::uint64_t kDefaultCapacity = 10000;
inline constexpr std::uint64_t kDefaultMaxEvents = 50;
inline constexpr std::uint64_t kMostEvents = 10000;

/// A failed operation's message.
struct Failure {
  std::string message;
};

/// Nothing to return.
struct Done {};

/// A value or a failure.
template <class T>
class Result {
 public:
  Result(T value) : outcome_(std::move(value)) {}
  Result(Failure failure) : outcome_(std::move(failure)) {}

  bool ok() const noexcept { return outcome_.index() == 0; }
  T& operator*() { return std::get<0>(outcome_); }
  const T& operator*() const { return std::get<0>(outcome_); }
  T* operator->() { return &std::get<0>(outcome_); }
  const std::string& error() const { return std::get<1>(outcome_).message; }

 private:
  std::variant<T, Failure> outcome_;
};

struct CacheConfig {
  std::string driver = std::string(kMemoryDriver);
  std::uint64_t max_capacity = kDefaultCapacity;  // at least 1
  std::optional<Ttl> default_ttl;
  // Read and carried for a networked driver; the in-memory one ignores them.
  std::optional<std::string> connection_string;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::uint64_t> db;
  std::uint64_t max_events = kDefaultMaxEvents;  // 1 to 10000

  /// The defaults above, overridden by the `cache.*` keys that are present.
  static CacheConfig from_settings(const Settings& settings);
};

/// Trimmed (Unicode white space) and ASCII-lower-cased; the in-memory
/// driver's other spelling becomes its name.
std::string normalize_driver(std::string_view name);

/// One mutation in the log.
struct CacheEvent {
  std::string op;                  // "set", "delete" or "clear"
  std::optional<std::string> key;  // none for "clear"
  std::uint64_t at_ms = 0;         // wall clock, ms since the Unix epoch
};

class Cache {
 public:
  /// The "redis" driver and unknown names fail with their messages.
  static Result<Cache> open(const CacheConfig& config);

  const std::string& driver() const noexcept { return driver_; }
  const std::optional<Ttl>& default_ttl() const noexcept { return default_ttl_; }
  CacheBackend& backend() const noexcept { return *backend_; }

  /// Stores the value, expiring after `ttl` (else the default TTL, else
  /// never), and records "set". Fails, storing nothing, when the expiry
  /// cannot be represented.
  Result<Done> set(std::string_view key, Json value, std::optional<Ttl> ttl) const;
  /// The live value, else stores `fallback` and returns it; when another
  /// writer stores first, its value.
  Result<Json> get_or_set(std::string_view key, Json fallback, std::optional<Ttl> ttl) const;
  /// True (changing nothing) when a live entry is stored, else stores the value and returns false.
  Result<bool> exists_or_set(std::string_view key, Json value, std::optional<Ttl> ttl) const;
  /// Replaces the key's entry in one step (recording "delete" when it was
  /// there, then "set"); returns the value.
  Result<Json> delete_or_set(std::string_view key, Json value, std::optional<Ttl> ttl) const;
  /// Pushes an event at the front of the log, dropping the oldest beyond the bound.
  void record(std::string_view op, std::optional<std::string_view> key) const;
  /// {"driver", "entries", "entry_count", "events", "event_count", "monitor", "tasks"}.
  Json snapshot() const;
  /// The monitor page's context, from the snapshot.
  Json panel_context() const;

 private:
  using EventLog = PoisonLock<std::deque<CacheEvent>>;

  /// What a conditional store leaves under the key: the live value, and
  /// whether it is the one just stored.
  struct Kept {
    Value value;
    bool stored;
  };

  /// The value with its expiry after `ttl`, else after the default TTL.
  Result<Entry> entry_for(Json value, std::optional<Ttl> ttl) const;
  /// Stores the value unless a live entry is there, recording "set" when it does.
  Result<Kept> set_if_absent(std::string_view key, Json value, std::optional<Ttl> ttl) const;

  Cache(std::string driver, std::optional<Ttl> default_ttl, std::shared_ptr<CacheBackend> backend,
        std::uint64_t max_events);

  std::string driver_;
  std::optional<Ttl> default_ttl_;
  std::shared_ptr<CacheBackend> backend_;
  std::shared_ptr<EventLog> events_;
  std::uint64_t max_events_;
};

// The process-wide cache. Every function but configure,
// configure_from_settings and reset_global installs a default cache first
// when none is installed.
/// The live value, or null.
Result<Value> get(std::string_view key);
Result<Done> set(std::string_view key, Json value, std::optional<Ttl> ttl);
/// Whether the key was stored; records "delete" only then.
Result<bool> remove(std::string_view key);
/// Whether a live entry is stored (an expired one is removed).
Result<bool> exists(std::string_view key);
Result<Done> clear();
Result<Json> get_or_set(std::string_view key, Json fallback, std::optional<Ttl> ttl);
Result<Json> delete_or_set(std::string_view key, Json value, std::optional<Ttl> ttl);
/// True (changing nothing) when a live entry is stored, else stores and returns false.
Result<bool> exists_or_set(std::string_view key, Json value, std::optional<Ttl> ttl);
Result<Json> snapshot();
Result<Json> panel_context();
Result<std::string> driver();

/// Installs `cache` in place of the current one (silently nothing if the lock is broken).
void configure(Cache cache);
/// Installs the monitor configuration from the settings, then a cache opened from them.
Result<Done> configure_from_settings(const Settings& settings);
/// Installs a default cache unless one is installed.
Result<Done> ensure_configured();
/// Empties the slot; the next use installs a default cache.
void reset_global();

}  // namespace ombrel::cache
