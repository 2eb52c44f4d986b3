/*
 * Keeps one process-wide cache behind a poisonable shared lock and routes each free operation to
 * it. with_cache installs a default in-memory cache on first use. Each call then runs against the
 * Redis store when one is configured, else against the sharded in-memory backend, where local
 * operations record events in the cache's log. Settings become a CacheConfig, which Cache::open
 * turns into a Cache. configure, configure_from_settings and reset_global swap the installed cache
 * under the write lock and drop the old one after releasing it. remote_flag mirrors whether the
 * installed cache is networked, so remote_installed can answer without locking.
 */
#include "core/cache/cache.hpp"

#include <atomic>
#include <limits>
#include <shared_mutex>

#include "core/base/ascii.hpp"
#include "core/base/clock.hpp"
#include "core/base/unicode_case.hpp"
#include "core/monitor/monitor.hpp"
#include "core/monitor/panel.hpp"
#include "core/tasks/tasks.hpp"

namespace ombrel::cache {

namespace {

const char* const kPoisoned = "cache lock poisoned";
const char* const kNotConfigured = "cache is not configured";

// A whole number of seconds as a TTL; beyond what the clock counts it stays
// the largest TTL, which no write can turn into an expiry time.
Ttl seconds_ttl(std::uint64_t seconds) {
  // The bound is the Ttl representation's largest count divided by 1e9, so any whole-second count
  // above it maps to Ttl::max() instead of overflowing in the cast.
  constexpr std::uint64_t most = static_cast<std::uint64_t>(std::numeric_limits<Ttl::rep>::max()) / 1'000'000'000;
  return seconds > most ? Ttl::max() : std::chrono::duration_cast<Ttl>(std::chrono::seconds(seconds));
}

// An unsigned or non-negative signed integer becomes that many seconds. A missing value, a
// negative one (-5) or a non-integer (30.5, "30") gives none, which leaves the cache without a
// default TTL.
std::optional<Ttl> non_negative_integer_seconds(const std::optional<Json>& value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return seconds_ttl(value->get<std::uint64_t>());
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return seconds_ttl(value->get<std::uint64_t>());
  return std::nullopt;
}

std::uint64_t event_bound(std::uint64_t requested) {
  // A bound of 0 becomes 1, and anything above kMostEvents is cut down to it.
  if (requested == 0) return 1;
  return std::min(requested, kMostEvents);
}

// now + ttl, or none when that is past what the clock can count.
std::optional<Clock::time_point> expiry_after(Ttl ttl) {
  const auto now = Clock::now().time_since_epoch();
  // Comparing against max minus now, rather than adding first, keeps the check itself from
  // overflowing. A negative TTL is refused the same way, and the caller reports none as
  // kTtlTooLarge.
  if (ttl.count() < 0 || ttl > Clock::duration::max() - now) return std::nullopt;
  return Clock::time_point(now + std::chrono::duration_cast<Clock::duration>(ttl));
}

const Failure kTtlTooLarge{"ttl is too large: the expiry time cannot be represented"};

using Slot = PoisonLock<std::optional<Cache>, std::shared_mutex>;

// The slot starts empty. with_cache and ensure_configured fill it on first use.
Slot& global() {
  static auto* const instance = new Slot();  // never destroyed
  return *instance;
}

// Runs `work` on the installed cache under the slot's read lock, installing
// a default cache first when the slot is empty.
template <class Work>
auto with_cache(Work work) -> decltype(work(std::declval<const Cache&>())) {
  {
    // This read guard must be released before ensure_configured runs, because that takes the write
    // lock on the same shared mutex, which this thread would then be waiting on while holding it.
    auto slot = global().read();
    if (!slot) return Failure{kPoisoned};
    if (slot->has_value()) return work(**slot);
  }
  if (auto installed = ensure_configured(); !installed.ok()) return Failure{installed.error()};
  // Read again: another thread may have installed, replaced or reset the cache between the two
  // locks.
  auto slot = global().read();
  if (!slot) return Failure{kPoisoned};
  if (!slot->has_value()) return Failure{kNotConfigured};  // reset meanwhile
  return work(**slot);
}

// Set when a networked cache is installed, cleared when another replaces it.
std::atomic<bool> remote_flag{false};

// Installs `cache` in the slot held for writing; the previous cache goes to `previous`.
void install(std::optional<Cache>& slot, std::optional<Cache> cache, std::optional<Cache>& previous) {
  // The flag is read without the slot lock, so remote_installed may briefly lag behind an install.
  remote_flag.store(cache && cache->remote(), std::memory_order_relaxed);
  // The old cache moves into previous. configure, configure_from_settings and reset_global declare
  // previous before their guard, so it is destroyed after the lock is released.
  previous = std::exchange(slot, std::move(cache));
}

// The endpoint the "redis" settings name, or why they name none. The
// separate fields fill in what the connection string leaves out.
std::variant<redis::Endpoint, std::string> redis_endpoint(const CacheConfig& config) {
  redis::Endpoint endpoint;
  if (config.connection_string) {
    auto parsed = redis::parse_url(*config.connection_string);
    if (auto* why = std::get_if<std::string>(&parsed)) return "cache.connection_string: " + *why;
    endpoint = std::get<redis::Endpoint>(std::move(parsed));
  } else {
    // This path is reached only when Cache::open has checked that a host is set, since there is no
    // connection string.
    endpoint.host = *config.host;
    if (config.port) endpoint.port = *config.port;
    if (config.db) endpoint.db = *config.db;
  }
  // Credentials from the separate fields are used only where the URL carries none. A CA file from
  // the settings always replaces the endpoint's.
  if (!endpoint.username && config.username) endpoint.username = config.username;
  if (!endpoint.password && config.password) endpoint.password = config.password;
  if (config.tls_ca_file) endpoint.ca_file = *config.tls_ca_file;
  return endpoint;
}

// Runs the operation on the installed cache's Redis store.
Result<Json> remote_run(const Cache& cache, RemoteOp op, std::string_view key, const Json& value = Json(),
                        std::optional<Ttl> ttl = std::nullopt) {
  return cache.remote()->run(op, key, value, ttl);
}

// A failure passes through. A success carries the JSON boolean that the Redis operation answered
// with.
Result<bool> as_bool(Result<Json> result) {
  if (!result.ok()) return Failure{result.error()};
  return result->get<bool>();
}

}  // namespace

CacheConfig CacheConfig::from_settings(const Settings& settings) {
  CacheConfig config;
  // The name is normalised here and again in Cache::open, so a config built by hand gets the same
  // treatment.
  if (auto driver = settings.get_str("cache.driver")) config.driver = normalize_driver(*driver);
  if (auto capacity = settings.get_u64("cache.max_capacity"))
    config.max_capacity = std::max<std::uint64_t>(*capacity, 1);
  config.default_ttl = non_negative_integer_seconds(settings.get("cache.default_ttl"));
  config.connection_string = settings.get_str("cache.connection_string");
  config.host = settings.get_str("cache.host");
  if (auto port = settings.get_u64("cache.port")) config.port = static_cast<std::uint16_t>(*port);  // low 16 bits
  config.username = settings.get_str("cache.username");
  config.password = settings.get_str("cache.password");
  config.db = settings.get_u64("cache.db");
  auto max_events = settings.get_u64("cache.max_events");
  // cache.monitor.max_events is consulted only when cache.max_events yields no value.
  if (!max_events) max_events = settings.get_u64("cache.monitor.max_events");
  if (max_events) config.max_events = event_bound(*max_events);
  if (auto prefix = settings.get_str("cache.prefix")) config.prefix = *prefix;
  // A timeout of 0 becomes 1 ms.
  if (auto timeout = settings.get_u64("cache.timeout_ms")) config.timeout_ms = std::max<std::uint64_t>(*timeout, 1);
  config.tls_ca_file = settings.get_str("cache.tls_ca_file");
  return config;
}

// Trims Unicode white space, then lower-cases ASCII letters only (" Redis " gives "redis"). The
// alias is folded into kMemoryDriver, so both names open the same backend.
std::string normalize_driver(std::string_view name) {
  std::string normal(trim_unicode_white_space(name));
  for (char& c : normal) c = ascii_lower(c);
  if (normal == kMemoryDriverAlias) return std::string(kMemoryDriver);
  return normal;
}

Cache::Cache(std::string driver, std::optional<Ttl> default_ttl, std::shared_ptr<CacheBackend> backend,
             std::shared_ptr<EventLog> events, std::shared_ptr<RedisStore> remote)
    : driver_(std::move(driver)),
      default_ttl_(default_ttl),
      backend_(std::move(backend)),
      events_(std::move(events)),
      remote_(std::move(remote)) {}

Result<Cache> Cache::open(const CacheConfig& config) {
  std::string name = normalize_driver(config.driver);
  // One event log is created here and handed to the Cache and, in Redis mode, to the RedisStore as
  // well.
  auto events = std::make_shared<EventLog>(config.max_events);
  if (name == "redis") {
    // A redis driver with neither a connection string nor a host is refused.
    if (!config.connection_string && !config.host) {
      return Failure{"cache driver \"redis\" is not implemented yet; use \"" + std::string(kMemoryDriver) + "\""};
    }
    auto endpoint = redis_endpoint(config);
    if (auto* why = std::get_if<std::string>(&endpoint)) return Failure{*why};
    // The remote store keeps the entries; the in-memory backend stays empty
    // (capacity 1) so that code holding the backend still has one.
    auto store = std::make_shared<RedisStore>(std::get<redis::Endpoint>(std::move(endpoint)), config.prefix,
                                              std::chrono::milliseconds(std::max<std::uint64_t>(config.timeout_ms, 1)),
                                              config.default_ttl, events);
    return Cache(std::move(name), config.default_ttl, std::make_shared<MemoryBackend>(1), std::move(events),
                 std::move(store));
  }
  // Any other name left after normalisation is an error that names the supported driver.
  if (name != kMemoryDriver) {
    return Failure{"unknown cache driver \"" + name + "\"; supported: " + std::string(kMemoryDriver) + " (default)"};
  }
  return Cache(std::move(name), config.default_ttl, std::make_shared<MemoryBackend>(config.max_capacity),
               std::move(events), nullptr);
}

Result<Entry> Cache::entry_for(Json value, std::optional<Ttl> ttl) const {
  // An explicit TTL overrides the default, and with neither the entry never expires. A TTL of 0
  // gives expires_at equal to now, so the next read already finds the entry expired (now >=
  // expires_at).
  if (!ttl) ttl = default_ttl_;
  std::optional<Clock::time_point> expires_at;
  if (ttl) {
    expires_at = expiry_after(*ttl);
    if (!expires_at) return kTtlTooLarge;
  }
  return Entry{std::make_shared<const Json>(std::move(value)), expires_at};
}

Result<Done> Cache::set(std::string_view key, Json value, std::optional<Ttl> ttl) const {
  Result<Entry> entry = entry_for(std::move(value), ttl);
  if (!entry.ok()) return Failure{entry.error()};
  // A plain set records only "set", whether or not a key was replaced.
  backend_->set(key, std::move(*entry));
  record("set", key);
  return Done{};
}

Result<Cache::Kept> Cache::set_if_absent(std::string_view key, Json value, std::optional<Ttl> ttl) const {
  // A live entry answers before the expiry is worked out, so an
  // unrepresentable TTL fails only a call that would store.
  if (auto live = backend_->get(key)) return Kept{std::move(live->value), false};
  Result<Entry> entry = entry_for(std::move(value), ttl);
  if (!entry.ok()) return Failure{entry.error()};
  // The shared pointer is copied before the entry is moved in, so the caller can be handed the
  // stored value without another read.
  Value stored = entry->value;
  // Another writer may store the key between the get above and this call. insert_if_absent then
  // returns that live entry, and this call's value is dropped.
  if (auto live = backend_->insert_if_absent(key, std::move(*entry))) return Kept{std::move(live->value), false};
  record("set", key);
  return Kept{std::move(stored), true};
}

Result<Json> Cache::get_or_set(std::string_view key, Json fallback, std::optional<Ttl> ttl) const {
  Result<Kept> kept = set_if_absent(key, std::move(fallback), ttl);
  if (!kept.ok()) return Failure{kept.error()};
  return *kept->value;
}

Result<bool> Cache::exists_or_set(std::string_view key, Json value, std::optional<Ttl> ttl) const {
  Result<Kept> kept = set_if_absent(key, std::move(value), ttl);
  if (!kept.ok()) return Failure{kept.error()};
  // True when the key was already live, false when this call stored it.
  return !kept->stored;
}

Result<Json> Cache::delete_or_set(std::string_view key, Json value, std::optional<Ttl> ttl) const {
  // The expiry is worked out first, so a rejected TTL deletes nothing either.
  Result<Entry> entry = entry_for(value, ttl);
  if (!entry.ok()) return Failure{entry.error()};
  // Overwriting is the delete: a reader never finds the key missing between the two.
  if (backend_->set(key, std::move(*entry))) record("delete", key);
  record("set", key);
  return value;
}

void Cache::record(std::string_view op, std::optional<std::string_view> key) const { events_->record(op, key); }

Result<Json> Cache::snapshot() const {
  Json entries = Json::array();
  // Remote entries come first, as the store lists them. The local backend's entries follow; in
  // Redis mode that backend is the capacity-1 placeholder.
  if (remote_) {
    Result<Json> listed = remote_->entries();
    if (!listed.ok()) return Failure{listed.error()};
    entries = std::move(*listed);
  }
  const auto listed = backend_->entries();
  const auto now = Clock::now();
  for (const auto& [key, entry] : listed) {
    Json ttl_remaining(nullptr);
    if (entry.expires_at) {
      // duration_cast truncates toward zero, so 2.9 s left shows as 2. An entry that expires after
      // entries() returned gives a negative count, which is clamped to 0.
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(*entry.expires_at - now).count();
      ttl_remaining = left < 0 ? 0 : left;
    }
    entries.push_back(Json{{"key", key}, {"ttl_remaining_secs", std::move(ttl_remaining)}, {"value", *entry.value}});
  }

  Json events = events_->to_json();

  const monitor::MonitorConfig monitor_config = monitor::current();
  Json task_snapshot = tasks::snapshot();

  Json snapshot = Json::object();
  snapshot["driver"] = driver_;
  // Each count is taken before its array is moved into the snapshot.
  snapshot["entry_count"] = entries.size();
  snapshot["entries"] = std::move(entries);
  snapshot["event_count"] = events.size();
  snapshot["events"] = std::move(events);
  snapshot["monitor"] = Json{{"enabled", monitor_config.enabled}, {"path", monitor_config.path}};
  snapshot["tasks"] = std::move(task_snapshot);
  return snapshot;
}

Result<Json> Cache::panel_context() const {
  Result<Json> taken = snapshot();
  // A failed snapshot, such as a failed remote listing, is returned as it is. The panel is built
  // only from a full snapshot.
  if (!taken.ok()) return taken;
  return monitor::build_panel_context(*taken);
}

Result<Value> get(std::string_view key) {
  return with_cache([&](const Cache& cache) -> Result<Value> {
    // In remote mode, a JSON null from the store means a miss and becomes an empty Value, the same
    // as a local miss.
    if (cache.remote()) {
      Result<Json> value = remote_run(cache, RemoteOp::get, key);
      if (!value.ok()) return Failure{value.error()};
      if (value->is_null()) return Value();
      return std::make_shared<const Json>(std::move(*value));
    }
    auto live = cache.backend().get(key);
    if (!live) return Value();
    return std::move(live->value);
  });
}

Result<Done> set(std::string_view key, Json value, std::optional<Ttl> ttl) {
  return with_cache([&](const Cache& cache) -> Result<Done> {
    if (cache.remote()) {
      // The remote path records nothing in this function; a local set records through Cache::set.
      Result<Json> done = remote_run(cache, RemoteOp::set, key, value, ttl);
      if (!done.ok()) return Failure{done.error()};
      return Done{};
    }
    return cache.set(key, std::move(value), ttl);
  });
}

Result<bool> remove(std::string_view key) {
  return with_cache([&](const Cache& cache) -> Result<bool> {
    if (cache.remote()) return as_bool(remote_run(cache, RemoteOp::remove, key));
    // "delete" is recorded only when the key was stored, expired or not.
    const bool present = cache.backend().remove(key);
    if (present) cache.record("delete", key);
    return present;
  });
}

Result<bool> exists(std::string_view key) {
  return with_cache([&](const Cache& cache) -> Result<bool> {
    if (cache.remote()) return as_bool(remote_run(cache, RemoteOp::exists, key));
    // The backend's get removes an expired entry and answers none, so only live keys count.
    return cache.backend().get(key).has_value();
  });
}

Result<Done> clear() {
  return with_cache([&](const Cache& cache) -> Result<Done> {
    if (cache.remote()) return cache.remote()->clear();
    cache.backend().clear();
    // The clear event carries no key.
    cache.record("clear", std::nullopt);
    return Done{};
  });
}

Result<Json> get_or_set(std::string_view key, Json fallback, std::optional<Ttl> ttl) {
  return with_cache([&](const Cache& cache) -> Result<Json> {
    if (cache.remote()) return remote_run(cache, RemoteOp::get_or_set, key, fallback, ttl);
    return cache.get_or_set(key, std::move(fallback), ttl);
  });
}

Result<Json> delete_or_set(std::string_view key, Json value, std::optional<Ttl> ttl) {
  return with_cache([&](const Cache& cache) -> Result<Json> {
    if (cache.remote()) return remote_run(cache, RemoteOp::delete_or_set, key, value, ttl);
    return cache.delete_or_set(key, std::move(value), ttl);
  });
}

Result<bool> exists_or_set(std::string_view key, Json value, std::optional<Ttl> ttl) {
  return with_cache([&](const Cache& cache) -> Result<bool> {
    if (cache.remote()) return as_bool(remote_run(cache, RemoteOp::exists_or_set, key, value, ttl));
    return cache.exists_or_set(key, std::move(value), ttl);
  });
}

Result<Json> snapshot() {
  return with_cache([](const Cache& cache) { return cache.snapshot(); });
}

Result<Json> panel_context() {
  return with_cache([](const Cache& cache) { return cache.panel_context(); });
}

Result<std::string> driver() {
  return with_cache([](const Cache& cache) -> Result<std::string> { return cache.driver(); });
}

void configure(Cache cache) {
  // previous is declared before the guard, so the replaced cache is destroyed after the write lock
  // is released. When the lock is broken, the new cache is dropped and nothing is reported.
  std::optional<Cache> previous;  // dropped after the lock
  auto slot = global().write();
  if (!slot) return;
  install(*slot, std::move(cache), previous);
}

Result<Done> configure_from_settings(const Settings& settings) {
  // The monitor settings are applied first and stay applied even when opening the cache fails.
  monitor::configure(monitor::MonitorConfig::from_settings(settings));
  // The cache is opened before the write lock is taken, so readers are not blocked while it is
  // built.
  Result<Cache> opened = Cache::open(CacheConfig::from_settings(settings));
  if (!opened.ok()) return Failure{opened.error()};
  std::optional<Cache> previous;
  auto slot = global().write();
  if (!slot) return Failure{kPoisoned};
  install(*slot, std::move(*opened), previous);
  return Done{};
}

Result<Done> ensure_configured() {
  {
    // The read lock answers the common case, an already installed cache, without taking the write
    // lock.
    auto slot = global().read();
    if (!slot) return Failure{kPoisoned};
    if (slot->has_value()) return Done{};
  }
  // The default cache is built outside any lock. The check is repeated under the write lock, and
  // the cache built here is discarded if another thread installed one first.
  Result<Cache> opened = Cache::open(CacheConfig{});
  if (!opened.ok()) return Failure{opened.error()};
  auto slot = global().write();
  if (!slot) return Failure{kPoisoned};
  std::optional<Cache> previous;
  if (!slot->has_value()) install(*slot, std::move(*opened), previous);  // another thread's cache stays
  return Done{};
}

void reset_global() {
  std::optional<Cache> previous;
  auto slot = global().write();
  if (!slot) return;
  // Installing none also clears remote_flag. The next cache call installs a fresh default through
  // with_cache.
  install(*slot, std::nullopt, previous);
}

Result<bool> start_remote(RemoteOp op, std::string_view key, const Json& value, std::optional<Ttl> ttl,
                          UniqueFunction<void(Result<Json>)>& done) {
  return with_cache([&](const Cache& cache) -> Result<bool> {
    // Without a remote store, done is left untouched, so the caller still owns the callback.
    if (!cache.remote()) return false;
    cache.remote()->start(op, key, value, ttl, std::move(done));
    return true;
  });
}

// The flag is read without the slot lock, so the answer can be stale while an install is in
// progress.
bool remote_installed() noexcept { return remote_flag.load(std::memory_order_relaxed); }

}  // namespace ombrel::cache
