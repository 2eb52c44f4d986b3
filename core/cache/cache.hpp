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
#include "core/cache/result.hpp"
#include "core/cache/event_log.hpp"
#include "core/cache/redis_store.hpp"
#include "core/settings/settings.hpp"

namespace ombrel::cache {

/// The in-memory driver's name, and the one other spelling it accepts.
inline constexpr std::string_view kMemoryDriver = "memory";
inline constexpr std::string_view kMemoryDriverAlias = "in-memory";

inline constexpr std::uint64_t kDefaultCapacity = 10000;
inline constexpr std::uint64_t kDefaultMaxEvents = 50;
inline constexpr std::uint64_t kMostEvents = 10000;
inline constexpr std::string_view kDefaultPrefix = "ombrel:";
inline constexpr std::uint64_t kDefaultTimeoutMs = 200;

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
  // The "redis" driver's own: what goes before every key, how long a call
  // may wait, and the CAs a rediss:// server's certificate must chain to.
  std::string prefix = std::string(kDefaultPrefix);
  std::uint64_t timeout_ms = kDefaultTimeoutMs;  // at least 1
  std::optional<std::string> tls_ca_file;

  /// The defaults above, overridden by the `cache.*` keys that are present.
  static CacheConfig from_settings(const Settings& settings);
};

/// Trimmed (Unicode white space) and ASCII-lower-cased; the in-memory
/// driver's other spelling becomes its name.
std::string normalize_driver(std::string_view name);

class Cache {
 public:
  /// Unknown names fail with their message, and so does "redis" without a
  /// connection string or host. A "redis" cache connects on first use.
  static Result<Cache> open(const CacheConfig& config);

  const std::string& driver() const noexcept { return driver_; }
  const std::optional<Ttl>& default_ttl() const noexcept { return default_ttl_; }
  CacheBackend& backend() const noexcept { return *backend_; }
  /// The Redis store every operation goes to, or null for the in-memory driver.
  const std::shared_ptr<RedisStore>& remote() const noexcept { return remote_; }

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
  /// Fails only when a networked driver cannot list its entries.
  Result<Json> snapshot() const;
  /// The monitor page's context, from the snapshot.
  Result<Json> panel_context() const;

 private:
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
        std::shared_ptr<EventLog> events, std::shared_ptr<RedisStore> remote);

  std::string driver_;
  std::optional<Ttl> default_ttl_;
  std::shared_ptr<CacheBackend> backend_;
  std::shared_ptr<EventLog> events_;
  std::shared_ptr<RedisStore> remote_;  // the "redis" driver's store; none for the in-memory one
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
/// Starts the operation on the installed cache when that is networked and
/// answers true (`done` then runs on the client's I/O thread, once); answers
/// false, starting nothing, when the installed cache is in memory.
Result<bool> start_remote(RemoteOp op, std::string_view key, const Json& value, std::optional<Ttl> ttl,
                          UniqueFunction<void(Result<Json>)>& done);
/// Whether the installed cache (as last installed) goes over the network,
/// so that a caller can stop holding what other threads need meanwhile. A
/// hint: the cache may be swapped right after.
bool remote_installed() noexcept;

}  // namespace ombrel::cache
