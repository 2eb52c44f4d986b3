#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "core/cache/backend.hpp"

namespace ombrel::cache {

namespace {

// Enough shards that threads working on different keys seldom share one,
// few enough that a listing stays cheap.
constexpr std::uint64_t kMaxShards = 32;
// Entries looked at to choose one to evict.
constexpr int kEvictionSamples = 5;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

struct Slot {
  Entry entry;
  std::uint64_t last_used;
};

}  // namespace

struct MemoryBackend::Shard {
  std::mutex mutex;
  std::unordered_map<std::string, Slot, TextHash, std::equal_to<>> map;
  std::size_t capacity = 1;
  std::uint64_t clock = 0;                     // counts uses, for least-recently-used eviction
  std::uint64_t random = 0x9E3779B97F4A7C15u;  // xorshift state for sampling

  std::uint64_t next_random() noexcept {
    random ^= random << 13;
    random ^= random >> 7;
    random ^= random << 17;
    return random;
  }

  // Removes one entry to make room: an expired one if the sample holds one,
  // else the least recently used of the sample.
  void evict_one() {
    if (map.empty()) return;
    const std::size_t buckets = map.bucket_count();
    const std::size_t start = next_random() % buckets;
    const auto now = Clock::now();
    const std::string* victim = nullptr;
    std::uint64_t oldest = 0;
    int seen = 0;
    for (std::size_t b = 0; b < buckets && seen < kEvictionSamples; ++b) {
      const std::size_t bucket = (start + b) % buckets;
      for (auto it = map.begin(bucket); it != map.end(bucket) && seen < kEvictionSamples; ++it, ++seen) {
        if (it->second.entry.expired(now)) {
          map.erase(map.find(it->first));
          return;
        }
        if (victim == nullptr || it->second.last_used < oldest) {
          victim = &it->first;
          oldest = it->second.last_used;
        }
      }
    }
    if (victim != nullptr) map.erase(map.find(*victim));
  }

  // Stores a key that is not stored yet, making room first when full.
  void add(std::string_view key, Entry entry) {
    if (map.size() >= capacity) evict_one();
    map.emplace(std::string(key), Slot{std::move(entry), ++clock});
  }
};

MemoryBackend::MemoryBackend(std::uint64_t max_capacity) {
  const std::uint64_t capacity = std::max<std::uint64_t>(max_capacity, 1);
  shard_count_ = static_cast<std::size_t>(std::min(capacity, kMaxShards));
  shards_ = std::make_unique<Shard[]>(shard_count_);
  // The shares add up to the capacity exactly, each at least 1.
  for (std::size_t i = 0; i < shard_count_; ++i) {
    const std::uint64_t share = capacity / shard_count_ + (i < capacity % shard_count_ ? 1 : 0);
    shards_[i].capacity = static_cast<std::size_t>(std::min<std::uint64_t>(share, SIZE_MAX));
    shards_[i].random ^= (i + 1) * 0xBF58476D1CE4E5B9u;
  }
}

MemoryBackend::~MemoryBackend() = default;

MemoryBackend::Shard& MemoryBackend::shard_for(std::string_view key, std::size_t& hash) const {
  hash = TextHash{}(key);
  // The map's buckets use the low bits; the shard takes others.
  return shards_[(hash >> 20) % shard_count_];
}

bool MemoryBackend::set(std::string_view key, Entry entry) {
  std::size_t hash = 0;
  Shard& shard = shard_for(key, hash);
  Entry replaced;  // released after the mutex
  std::lock_guard lock(shard.mutex);
  auto found = shard.map.find(key);
  if (found != shard.map.end()) {
    replaced = std::exchange(found->second.entry, std::move(entry));
    found->second.last_used = ++shard.clock;
    return true;
  }
  shard.add(key, std::move(entry));
  return false;
}

std::optional<Entry> MemoryBackend::get(std::string_view key) {
  std::size_t hash = 0;
  Shard& shard = shard_for(key, hash);
  std::lock_guard lock(shard.mutex);
  auto found = shard.map.find(key);
  if (found == shard.map.end()) return std::nullopt;
  if (found->second.entry.expires_at && found->second.entry.expired(Clock::now())) {
    shard.map.erase(found);
    return std::nullopt;
  }
  found->second.last_used = ++shard.clock;
  return found->second.entry;
}

std::optional<Entry> MemoryBackend::insert_if_absent(std::string_view key, Entry entry) {
  std::size_t hash = 0;
  Shard& shard = shard_for(key, hash);
  Entry expired;  // released after the mutex
  std::lock_guard lock(shard.mutex);
  auto found = shard.map.find(key);
  if (found == shard.map.end()) {
    shard.add(key, std::move(entry));
    return std::nullopt;
  }
  found->second.last_used = ++shard.clock;
  if (!found->second.entry.expired(Clock::now())) return found->second.entry;
  expired = std::exchange(found->second.entry, std::move(entry));
  return std::nullopt;
}

bool MemoryBackend::remove(std::string_view key) {
  std::size_t hash = 0;
  Shard& shard = shard_for(key, hash);
  std::lock_guard lock(shard.mutex);
  auto found = shard.map.find(key);
  if (found == shard.map.end()) return false;
  shard.map.erase(found);
  return true;
}

void MemoryBackend::clear() {
  for (std::size_t i = 0; i < shard_count_; ++i) {
    decltype(Shard::map) dropped;  // released after the mutex
    std::lock_guard lock(shards_[i].mutex);
    dropped.swap(shards_[i].map);
  }
}

std::vector<std::pair<std::string, Entry>> MemoryBackend::entries() {
  std::vector<std::pair<std::string, Entry>> listed;
  const auto now = Clock::now();
  for (std::size_t i = 0; i < shard_count_; ++i) {
    Shard& shard = shards_[i];
    std::lock_guard lock(shard.mutex);
    for (auto it = shard.map.begin(); it != shard.map.end();) {
      if (it->second.entry.expired(now)) {
        it = shard.map.erase(it);
      } else {
        listed.emplace_back(it->first, it->second.entry);
        ++it;
      }
    }
  }
  // std::string compares bytes as unsigned values: "B" before "a", a prefix first.
  std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return listed;
}

std::size_t MemoryBackend::size() const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < shard_count_; ++i) {
    std::lock_guard lock(shards_[i].mutex);
    total += shards_[i].map.size();
  }
  return total;
}

}  // namespace ombrel::cache
