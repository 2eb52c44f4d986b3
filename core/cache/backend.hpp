#pragma once
// Where the cache keeps its entries: the backend interface and the
// in-memory backend, a concurrent store bounded in entries.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.hpp"

namespace ombrel::cache {

using Clock = std::chrono::steady_clock;

/// A stored value, shared and never changed: a read takes a reference
/// under the shard's lock instead of copying the whole value there.
using Value = std::shared_ptr<const Json>;

/// One stored value and when it stops being live (never, when absent).
struct Entry {
  Value value;
  std::optional<Clock::time_point> expires_at;

  bool expired(Clock::time_point now) const noexcept { return expires_at && now >= *expires_at; }
};

class CacheBackend {
 public:
  virtual ~CacheBackend() = default;
  /// Stores or overwrites the entry under the key; whether one was stored
  /// (live or not), so that a replacement is one step, never a moment
  /// without the key.
  virtual bool set(std::string_view key, Entry entry) = 0;
  /// The live entry, or none (an expired one is removed on the way).
  virtual std::optional<Entry> get(std::string_view key) = 0;
  /// The live entry, changing nothing; else stores `entry` (in place of an
  /// expired one) and returns none. One step, so that of two writers racing
  /// for a missing key the first store wins and the second sees it.
  virtual std::optional<Entry> insert_if_absent(std::string_view key, Entry entry) = 0;
  /// Removes the key; whether it was stored (live or not).
  virtual bool remove(std::string_view key) = 0;
  /// Removes every entry.
  virtual void clear() = 0;
  /// The live entries, by key in byte order; expired ones are removed.
  virtual std::vector<std::pair<std::string, Entry>> entries() = 0;
};

/// The in-memory backend: keys spread over shards by hash, each shard with
/// its own mutex and its share of the capacity, so operations on different
/// keys rarely meet on one lock. A full shard makes room for a new key by
/// evicting an expired entry or, failing that, the least recently used of
/// a few sampled ones; no event is recorded for that.
class MemoryBackend final : public CacheBackend {
 public:
  /// At most `max_capacity` entries (at least 1) in all.
  explicit MemoryBackend(std::uint64_t max_capacity);
  ~MemoryBackend() override;

  bool set(std::string_view key, Entry entry) override;
  std::optional<Entry> get(std::string_view key) override;
  std::optional<Entry> insert_if_absent(std::string_view key, Entry entry) override;
  bool remove(std::string_view key) override;
  void clear() override;
  std::vector<std::pair<std::string, Entry>> entries() override;

  /// Entries stored now, expired ones not yet removed included.
  std::size_t size() const;

 private:
  struct Shard;
  Shard& shard_for(std::string_view key, std::size_t& hash) const;

  std::unique_ptr<Shard[]> shards_;
  std::size_t shard_count_;
};

}  // namespace ombrel::cache
