/*
 * Tests the cache module. It covers CacheConfig built from settings, driver selection, the
 * process-wide cache's operations and event log, expiry, snapshots, MemoryBackend on its own, and
 * consistency across threads. Free functions such as set, get and snapshot act on one shared
 * global cache, so CacheTest resets that cache and the task registry before each test. After each
 * test it resets the cache again and restores the default monitor config. ok records a failed
 * Result as a test failure before returning the value.
 */
#include "core/cache/cache.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/monitor/monitor.hpp"
#include "core/tasks/tasks.hpp"
#include "tests/cpp/support/eventually.hpp"

namespace ombrel::cache {
namespace {

using namespace std::chrono_literals;

Json J(std::string_view text) { return Json::parse(text); }

Settings settings_with(std::string_view json) {
  Settings settings;
  settings.merge_map(J(json));
  return settings;
}

using test_support::eventually;

template <class T>
T ok(Result<T> result) {
  EXPECT_TRUE(result.ok()) << result.error();
  return std::move(*result);
}

// The live value under the key, as a copy.
std::optional<Json> read(std::string_view key) {
  // An empty Value means the key is missing or has expired; the Json is copied out for comparison.
  Value value = ok(get(key));
  if (!value) return std::nullopt;
  return *value;
}

// An Entry with no expiry; tests set expires_at themselves when they need one.
Entry entry(Json value) { return Entry{std::make_shared<const Json>(std::move(value)), std::nullopt}; }

Cache open_ok(const CacheConfig& config) {
  Result<Cache> opened = Cache::open(config);
  // Throws so that a test stops at once when its config cannot open.
  if (!opened.ok()) throw std::runtime_error(opened.error());
  return std::move(*opened);
}

// The ops of the event log, newest first.
std::string ops(const Json& snapshot) {
  std::string out;
  for (const Json& event : snapshot["events"]) {
    out += event["op"].get<std::string>();
    // Keyless events such as clear print without a colon.
    out += event["key"].is_null() ? "" : ":" + event["key"].get<std::string>();
    out += " ";
  }
  return out;
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_global();
    tasks::reset_for_tests();
  }
  void TearDown() override {
    reset_global();
    // The monitor config is global too; restoring the default keeps one test's path out of
    // another's snapshot.
    monitor::configure(monitor::MonitorConfig{});
  }
};

TEST(CacheConfig, FromSettings) {
  struct Case {
    const char* settings;
    std::string driver;
    std::uint64_t capacity;
    std::optional<Ttl> default_ttl;
    std::uint64_t max_events;
  };
  const std::optional<Ttl> none;
  // The driver text is trimmed and lowercased, and "in-memory" becomes "memory". Capacity and
  // max_events are clamped to at least 1, and max_events to at most 10000. Capacity accepts a
  // numeric string. default_ttl accepts only non-negative integers, with the largest uint64
  // mapping to Ttl::max. max_events under cache wins over the one under cache.monitor.
  const Case cases[] = {
      {R"({})", "memory", 10000, none, 50},
      {R"({"cache": {"driver": "  In-Memory ", "max_capacity": 0, "max_events": 0}})", "memory", 1, none, 1},
      {R"({"cache": {"max_capacity": "25", "max_events": 50000}})", "memory", 25, none, 10000},
      {R"({"cache": {"monitor": {"max_events": 7}}})", "memory", 10000, none, 7},
      {R"({"cache": {"max_events": 3, "monitor": {"max_events": 7}}})", "memory", 10000, none, 3},
      {R"({"cache": {"default_ttl": 300}})", "memory", 10000, Ttl(300s), 50},
      {R"({"cache": {"default_ttl": 0}})", "memory", 10000, Ttl(0s), 50},
      {R"({"cache": {"default_ttl": "300"}})", "memory", 10000, none, 50},
      {R"({"cache": {"default_ttl": 2.5}})", "memory", 10000, none, 50},
      {R"({"cache": {"default_ttl": -1}})", "memory", 10000, none, 50},
      {R"({"cache": {"default_ttl": null}})", "memory", 10000, none, 50},
      {R"({"cache": {"default_ttl": 18446744073709551615}})", "memory", 10000, Ttl::max(), 50},
      {R"({"cache": {"driver": "Redis"}})", "redis", 10000, none, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    const CacheConfig config = CacheConfig::from_settings(settings_with(c.settings));
    EXPECT_EQ(config.driver, c.driver);
    EXPECT_EQ(config.max_capacity, c.capacity);
    EXPECT_EQ(config.default_ttl, c.default_ttl);
    EXPECT_EQ(config.max_events, c.max_events);
  }
  const CacheConfig networked = CacheConfig::from_settings(settings_with(
      R"({"cache": {"host": "h", "port": 6380, "db": 2, "username": "u", "password": "p", "connection_string": "c"}})"));
  EXPECT_EQ(networked.host, "h");
  EXPECT_EQ(networked.port, 6380);
  EXPECT_EQ(networked.db, 2u);
  EXPECT_EQ(networked.username, "u");
  EXPECT_EQ(networked.password, "p");
  EXPECT_EQ(networked.connection_string, "c");
}

TEST(CacheDriver, NamesAndOpening) {
  const std::pair<const char*, const char*> names[] = {
      {"memory", "memory"},         {" MEMORY\t", "memory"}, {"in-memory", "memory"},
      {"In-Memory", "memory"},      {" Redis ", "redis"},    {"", ""},
      {"\u00A0Mémoire", "mémoire"},
  };
  // Trimming also removes a no-break space, and lowercasing covers non-ASCII letters.
  for (const auto& [name, wanted] : names) EXPECT_EQ(normalize_driver(name), wanted) << name;

  struct Case {
    const char* driver;
    const char* error;  // "" when it opens
  };
  const Case cases[] = {
      {" In-Memory ", ""},
      {" REDIS ", R"(cache driver "redis" is not implemented yet; use "memory")"},
      {"", R"(unknown cache driver ""; supported: memory (default))"},
      {"Disk", R"(unknown cache driver "disk"; supported: memory (default))"},
  };
  for (const Case& c : cases) {
    CacheConfig config;
    config.driver = c.driver;
    Result<Cache> opened = Cache::open(config);
    // A known but unbuilt driver and an unknown one fail with different messages, each quoting the
    // normalized name.
    EXPECT_EQ(opened.ok() ? "" : opened.error(), c.error) << c.driver;
    if (opened.ok()) {
      EXPECT_EQ(opened->driver(), "memory");
    }
  }
}

TEST_F(CacheTest, ConfigureFromSettingsInstallsTheMonitorFirstAndKeepsTheCacheOnFailure) {
  ok(set("kept", 1, std::nullopt));
  // The monitor section is applied before the driver is checked, so a bad driver still leaves the
  // monitor installed and the old cache in place.
  const Result<Done> failed = configure_from_settings(
      settings_with(R"({"monitor": {"path": "ops", "enabled": true}, "cache": {"driver": ""}})"));
  EXPECT_EQ(failed.ok() ? "" : failed.error(), R"(unknown cache driver ""; supported: memory (default))");
  // The path gains a leading slash when installed from settings.
  EXPECT_EQ(monitor::current(), (monitor::MonitorConfig{"/ops", true}));
  EXPECT_EQ(read("kept"), Json(1));

  ok(configure_from_settings(settings_with(R"({"cache": {"max_events": 2}})")));
  // The successful configure installs an empty cache with max_events 2, so three writes keep only
  // the two newest events.
  EXPECT_EQ(read("kept"), std::nullopt);  // a new cache
  for (int i = 0; i < 3; ++i) ok(set("k" + std::to_string(i), i, std::nullopt));
  EXPECT_EQ(ops(ok(snapshot())), "set:k2 set:k1 ");
}

TEST_F(CacheTest, ExpiryIsTestedOnAccess) {
  // A zero TTL stores an entry that is already expired on the next read, yet the write is still
  // logged as a set.
  ok(set("zero", 1, Ttl(0)));
  EXPECT_EQ(read("zero"), std::nullopt);
  EXPECT_EQ(ops(ok(snapshot())), "set:zero ");

  ok(set("short", "v", std::chrono::duration_cast<Ttl>(50ms)));
  ok(set("forever", "v", std::nullopt));
  EXPECT_TRUE(ok(exists("short")));
  // Polled with eventually rather than a fixed sleep, so the test does not hang on exact timing.
  EXPECT_TRUE(eventually([] { return !ok(exists("short")); }));
  EXPECT_TRUE(ok(exists("forever")));
  EXPECT_FALSE(ok(remove("short")));  // removed when found expired

  const Result<Done> too_long = set("far", 1, Ttl::max());
  // set refuses Ttl::max, stores nothing and logs no event, as the final op list shows.
  EXPECT_FALSE(too_long.ok());
  EXPECT_FALSE(ok(exists("far")));
  EXPECT_EQ(ops(ok(snapshot())), "set:forever set:short set:zero ");
}

TEST_F(CacheTest, ADefaultTtlAppliesToEveryWriteWithout) {
  CacheConfig config;
  config.default_ttl = std::chrono::duration_cast<Ttl>(30ms);
  configure(open_ok(config));
  // No TTL is given, so the 30 ms default applies; the explicit hour on "b" overrides it.
  ok(set("a", 1, std::nullopt));
  ok(set("b", 1, Ttl(std::chrono::hours(1))));
  EXPECT_TRUE(eventually([] { return !ok(exists("a")); }));
  EXPECT_TRUE(ok(exists("b")));
}

TEST_F(CacheTest, CompoundOperationsAndTheirEvents) {
  // Each event is listed newest first in the op string below.
  EXPECT_FALSE(ok(remove("missing")));
  // delete_or_set logs only a set for a missing key, but a delete then a set for a present one.
  EXPECT_EQ(ok(delete_or_set("d", "v1", std::nullopt)), Json("v1"));
  EXPECT_EQ(ok(delete_or_set("d", "v2", std::nullopt)), Json("v2"));
  EXPECT_EQ(ok(get_or_set("g", "first", std::nullopt)), Json("first"));
  EXPECT_EQ(ok(get_or_set("g", "second", std::nullopt)), Json("first"));
  // exists_or_set answers false when it stored the value and true when the key was already live;
  // only a store is logged.
  EXPECT_FALSE(ok(exists_or_set("e", 1, std::nullopt)));
  EXPECT_TRUE(ok(exists_or_set("e", 2, std::nullopt)));
  EXPECT_EQ(read("e"), Json(1));
  ok(set("x", 0, Ttl(0)));
  // An expired key counts as absent, so get_or_set stores and logs again.
  EXPECT_EQ(ok(get_or_set("x", "fresh", std::nullopt)), Json("fresh"));  // expired: stored again
  EXPECT_EQ(ops(ok(snapshot())), "set:x set:x set:e set:g set:d delete:d set:d ");

  ok(clear());
  const Json shot = ok(snapshot());
  EXPECT_EQ(shot["entry_count"], 0);
  // at_ms is copied from the event itself because its value depends on the clock.
  EXPECT_EQ(shot["events"][0], J(R"({"op": "clear", "key": null, "at_ms": )" +
                                 std::to_string(shot["events"][0]["at_ms"].get<std::uint64_t>()) + "}"));
}

TEST_F(CacheTest, TheEventLogKeepsTheNewest) {
  CacheConfig config;
  config.max_events = 3;
  configure(open_ok(config));
  // Four sets with max_events 3 drop the oldest event; event_count counts only kept events.
  for (int i = 0; i < 4; ++i) ok(set("k" + std::to_string(i), i, std::nullopt));
  const Json shot = ok(snapshot());
  EXPECT_EQ(ops(shot), "set:k3 set:k2 set:k1 ");
  EXPECT_EQ(shot["event_count"], 3);
  // The large bound shows that at_ms is wall-clock milliseconds rather than a count from process
  // start.
  EXPECT_GT(shot["events"][0]["at_ms"].get<std::uint64_t>(), 1'600'000'000'000u);
}

TEST_F(CacheTest, SnapshotListsByKeyBytesWithTtlsMonitorAndTasks) {
  // Given without a leading slash: the snapshot echoes it as stored, while panel_context reports
  // it normalized.
  monitor::configure(monitor::MonitorConfig{"ops/", true});  // shown as stored
  ok(set("a", 1, std::nullopt));
  ok(set("B", J(R"({"n": [1]})"), std::chrono::duration_cast<Ttl>(1500ms)));
  ok(set("ab", nullptr, std::nullopt));
  ok(set("\u00E9", true, std::nullopt));
  // A task with a long delay keeps the task registry non-empty while the snapshot is taken; it is
  // cancelled afterwards.
  const std::string task = tasks::spawn_inner(60'000, [] {});
  const Json shot = ok(snapshot());
  tasks::cancel(task);
  EXPECT_EQ(shot["driver"], "memory");
  EXPECT_EQ(shot["entry_count"], 4);
  std::vector<std::string> keys;
  for (const Json& entry : shot["entries"]) keys.push_back(entry["key"]);
  // Entries are ordered by key bytes, so uppercase B precedes a, and the multi-byte key sorts
  // last.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "\u00E9"}));
  // The TTL of 1500 ms, or a little less by now, reports as 1 whole second.
  EXPECT_EQ(shot["entries"][0]["ttl_remaining_secs"], 1);
  EXPECT_EQ(shot["entries"][0]["value"], J(R"({"n": [1]})"));
  EXPECT_TRUE(shot["entries"][1]["ttl_remaining_secs"].is_null());
  EXPECT_EQ(shot["monitor"], J(R"({"enabled": true, "path": "ops/"})"));
  EXPECT_EQ(shot["tasks"]["task_count"], 1);
  EXPECT_EQ(shot["tasks"]["tasks"][0]["id"], task);

  const Json panel = ok(panel_context());
  EXPECT_EQ(panel["entry_badge"], "4 keys");
  EXPECT_EQ(panel["path"], "/ops");
}

TEST_F(CacheTest, ResetInstallsAFreshDefaultOnNextUse) {
  ok(set("a", 1, std::nullopt));
  reset_global();
  // reset_global drops the cache; the next call installs a default memory cache with an empty log.
  EXPECT_EQ(read("a"), std::nullopt);
  EXPECT_EQ(ok(driver()), "memory");
  EXPECT_EQ(ok(snapshot())["event_count"], 0);
}

TEST(MemoryBackend, NeverHoldsMoreThanItsCapacity) {
  for (std::uint64_t capacity : {1u, 3u, 32u, 100u}) {
    MemoryBackend backend(capacity);
    // Five hundred distinct keys go into each backend, far more than any capacity here.
    for (int i = 0; i < 500; ++i) backend.set("key-" + std::to_string(i), entry(i));
    EXPECT_EQ(backend.size(), capacity);
    EXPECT_TRUE(backend.get("key-499").has_value());  // the newest is never the one evicted
  }
  // A capacity of 0 behaves as 1.
  MemoryBackend zero(0);
  zero.set("a", entry(1));
  zero.set("b", entry(2));
  EXPECT_EQ(zero.size(), 1u);
}

TEST(MemoryBackend, ClearAndOverwrite) {
  MemoryBackend backend(10);
  // set answers whether it replaced an existing key.
  EXPECT_FALSE(backend.set("a", entry(1)));
  EXPECT_TRUE(backend.set("a", entry(2)));  // overwrote
  EXPECT_EQ(*backend.get("a")->value, 2);
  EXPECT_EQ(backend.size(), 1u);
  backend.clear();
  EXPECT_EQ(backend.entries().size(), 0u);
}

TEST(MemoryBackend, InsertIfAbsentKeepsALiveEntryAndReplacesAnExpiredOne) {
  MemoryBackend backend(10);
  // insert_if_absent returns nothing when it stores and returns the live entry when the key is
  // taken.
  EXPECT_FALSE(backend.insert_if_absent("k", entry(1)).has_value());  // stored
  const std::optional<Entry> live = backend.insert_if_absent("k", entry(2));
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(*live->value, 1);
  Entry expired = entry(3);
  // An expires_at of now is already past on the next access, so the entry counts as expired.
  expired.expires_at = Clock::now();
  EXPECT_TRUE(backend.set("k", expired));
  EXPECT_FALSE(backend.insert_if_absent("k", entry(4)).has_value());  // in place of the expired one
  EXPECT_EQ(*backend.get("k")->value, 4);
  EXPECT_EQ(backend.size(), 1u);
}

// Writers, readers, compound operations and snapshots at once: every
// thread's own keys end with its last value and the log stays bounded.
TEST_F(CacheTest, ConcurrentUseLosesNoUpdate) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failed] {
      for (int i = 0; i < kRounds; ++i) {
        // Each thread cycles through 50 keys of its own with i % 50, so its key 49 is last written
        // in round 1999.
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i % 50);
        if (!set(key, i, std::nullopt).ok()) failed = true;
        Result<Value> got = get(key);
        // No other thread touches this key, so a read right after the thread's own write must see
        // that value.
        if (!got.ok() || !*got || **got != Json(i)) failed = true;
        if (!get_or_set("shared", t, std::nullopt).ok()) failed = true;
        if (i % 200 == 0 && !snapshot().ok()) failed = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(failed);
  const Json shot = ok(snapshot());
  // 8 threads times 50 own keys plus "shared" gives 401 entries; this much traffic fills the
  // default cap of 50 events.
  EXPECT_EQ(shot["entry_count"], kThreads * 50 + 1);
  EXPECT_EQ(shot["event_count"], 50);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(read("t" + std::to_string(t) + "-49"), Json(kRounds - 1));
  }
}

// Two threads start each round together on a missing key: exactly one
// exists_or_set stores, and both get_or_set calls answer the value that stayed.
TEST_F(CacheTest, RacingConditionalWritesAgreeOnOneStore) {
  constexpr int kThreads = 2;
  constexpr int kRounds = 20000;
  CacheConfig config;
  config.max_capacity = 10 * kRounds;  // no key evicted
  configure(open_ok(config));
  std::atomic<int> arrived{0};
  std::vector<std::vector<Json>> answers(kThreads, std::vector<Json>(kRounds));
  // Counts per round how many exists_or_set calls stored; exactly one shows that the check and the
  // insert act as one step.
  std::vector<std::atomic<int>> stores(kRounds);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &arrived, &answers, &stores] {
      for (int i = 0; i < kRounds; ++i) {
        // A spinning start: a blocking one wakes the threads too far apart
        // to meet; yielding only after a while lets a descheduled one run.
        ++arrived;
        // Round i starts only when the counter reaches (i + 1) * 2, meaning both threads have
        // arrived.
        for (int spins = 0; arrived < (i + 1) * kThreads; ++spins) {
          if (spins > 10000) std::this_thread::yield();
        }
        // exists_or_set answers false when this call stored the value.
        if (!ok(exists_or_set("e" + std::to_string(i), t, std::nullopt))) ++stores[i];
        answers[t][i] = ok(get_or_set("g" + std::to_string(i), t, std::nullopt));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  int disagreements = 0;
  for (int i = 0; i < kRounds; ++i) {
    const std::optional<Json> kept = read("g" + std::to_string(i));
    // Each thread's get_or_set answer must equal the value left in the cache, whichever thread
    // stored it.
    for (int t = 0; t < kThreads; ++t) disagreements += answers[t][i] != kept;
    disagreements += stores[i] != 1;
  }
  EXPECT_EQ(disagreements, 0);
}

// delete_or_set replaces the entry in one step: a reader never finds the key
// missing while it is rewritten. Each thread goes on until both have done
// their share, so that they overlap however they are scheduled.
TEST_F(CacheTest, DeleteOrSetNeverLeavesTheKeyMissing) {
  constexpr int kOps = 20000;
  ok(set("swap", 0, std::nullopt));
  std::atomic<int> writes{0};
  std::atomic<int> reads{0};
  std::thread writer([&] {
    // Writing goes on until both counters reach kOps, so writes overlap every read.
    while (writes < kOps || reads < kOps) {
      ok(delete_or_set("swap", writes.load(), std::nullopt));
      ++writes;
    }
  });
  int misses = 0;
  while (reads < kOps || writes < kOps) {
    misses += !read("swap").has_value();
    ++reads;
  }
  writer.join();
  EXPECT_EQ(misses, 0);
  // Each call stores the count before incrementing it, so the last stored value is writes - 1.
  EXPECT_EQ(read("swap"), Json(writes - 1));
}

}  // namespace
}  // namespace ombrel::cache
