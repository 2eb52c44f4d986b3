#include "core/server/metrics.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <new>
#include <tuple>

#include "core/server/server_run.hpp"

namespace ombrel {

namespace {

using Counter = std::atomic<std::uint64_t>;

// Only the shard's own thread writes it, so a plain load and store is a
// whole increment; scrapes on other threads read whole values.
inline void add(Counter& counter, std::uint64_t amount = 1) noexcept {
  counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

struct StatusSlot {
  std::atomic<std::uint32_t> code{0};  // 0: free (or, for the last slot, "other")
  Counter count{0};
};

struct Cells {
  std::array<std::array<StatusSlot, Metrics::kStatusSlots>, Metrics::kMethods.size()> requests;
  std::array<Counter, Metrics::kBucketsUs.size() + 1> buckets{};  // the last one is +Inf
  Counter count{0};
  Counter sum_us{0};
};

std::size_t method_index(std::string_view method) noexcept {
  for (std::size_t i = 0; i + 1 < Metrics::kMethods.size(); ++i) {
    if (Metrics::kMethods[i] == method) return i;
  }
  return Metrics::kMethods.size() - 1;
}

std::atomic<std::uint64_t> next_id{1};

// A label value as the text format wants it: backslash, quote and line feed escaped.
std::string label(std::string_view value) {
  std::string text;
  text.reserve(value.size());
  for (char c : value) {
    if (c == '\\' || c == '"') {
      text += '\\';
      text += c;
    } else if (c == '\n') {
      text += "\\n";
    } else {
      text += c;
    }
  }
  return text;
}

std::string seconds(std::uint64_t microseconds) {
  std::string text = std::to_string(microseconds / 1000000) + ".";
  std::string fraction = std::to_string(microseconds % 1000000);
  text.append(6 - fraction.size(), '0');
  text += fraction;
  return text;
}

// A shard's counters: where its thread counts. In its own memory, or in the
// segment the workers of one command line share.
// The in-flight count, then (64 bytes on) the cells of every label slot.
struct alignas(64) ShardCells {
  std::atomic<std::int64_t> in_flight{0};

  Cells* cells() noexcept { return reinterpret_cast<Cells*>(reinterpret_cast<std::byte*>(this) + sizeof(ShardCells)); }
  const Cells* cells() const noexcept {
    return reinterpret_cast<const Cells*>(reinterpret_cast<const std::byte*>(this) + sizeof(ShardCells));
  }
};
static_assert(sizeof(ShardCells) == 64);

std::size_t shard_bytes(std::size_t slots) { return sizeof(ShardCells) + slots * sizeof(Cells); }

ShardCells* place_shard(void* memory, std::size_t slots) {
  auto* shard = new (memory) ShardCells;
  for (std::size_t i = 0; i < slots; ++i) new (shard->cells() + i) Cells;
  return shard;
}

}  // namespace

struct Metrics::Shard {
  ShardCells* counters;
  std::unique_ptr<std::byte[]> own;  // none for a shard in the shared segment
};

// --- the segment shared by the workers of `ombrel run --workers N` ---------------------
// The supervisor makes an empty file and names it in OMBREL_METRICS_SHM;
// each worker gets its index in OMBREL_WORKER_INDEX and the count in
// OMBREL_WORKERS. Layout, every worker serving the same App (the same
// routes, so the same shard size):
//   header: magic, slots, workers                                  (64 bytes)
//   per worker: shards handed out so far, open connections         (64 bytes each)
//   shards: worker w's shard i at (w * kShardsPerWorker + i), each
//           shard_bytes(slots) long, rounded up to 64
// Every value is a lock-free atomic in the mapping; a worker writes only
// its own shards, and a scrape of any worker sums all of them. A restarted
// worker goes on with its index's region, so counters never go back.
struct Metrics::Segment {
  static constexpr std::uint64_t kMagic = 0x6f6d6272656c6d31;  // "ombrelm1"
  static constexpr std::size_t kShardsPerWorker = 256;

  std::byte* base = nullptr;
  std::size_t bytes = 0;
  std::size_t workers = 0;
  std::size_t worker = 0;
  std::size_t stride = 0;

  ~Segment() {
    if (base != nullptr) munmap(base, bytes);
  }
  std::atomic<std::uint64_t>& used(std::size_t w) const {
    return *reinterpret_cast<std::atomic<std::uint64_t>*>(base + 64 + 64 * w);
  }
  std::atomic<std::uint64_t>& connections(std::size_t w) const {
    return *reinterpret_cast<std::atomic<std::uint64_t>*>(base + 64 + 64 * w + 8);
  }
  ShardCells* shard(std::size_t w, std::size_t i) const {
    return reinterpret_cast<ShardCells*>(base + 64 + 64 * workers + (w * kShardsPerWorker + i) * stride);
  }

  static std::unique_ptr<Segment> open(std::size_t slots) {
    const char* path = std::getenv("OMBREL_METRICS_SHM");
    const char* index = std::getenv("OMBREL_WORKER_INDEX");
    const char* count = std::getenv("OMBREL_WORKERS");
    if (path == nullptr || index == nullptr || count == nullptr) return nullptr;
    auto segment = std::make_unique<Segment>();
    segment->workers = std::strtoul(count, nullptr, 10);
    segment->worker = std::strtoul(index, nullptr, 10);
    if (segment->workers == 0 || segment->workers > 1024 || segment->worker >= segment->workers) return nullptr;
    segment->stride = (shard_bytes(slots) + 63) / 64 * 64;
    segment->bytes = 64 + 64 * segment->workers + segment->workers * kShardsPerWorker * segment->stride;
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat status {};
    // Every worker sizes it alike; a larger size stays (the file is sparse).
    const bool sized = fstat(fd, &status) == 0 && (static_cast<std::size_t>(status.st_size) >= segment->bytes ||
                                                   ftruncate(fd, static_cast<off_t>(segment->bytes)) == 0);
    void* mapped = sized ? mmap(nullptr, segment->bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (mapped == MAP_FAILED) return nullptr;
    segment->base = static_cast<std::byte*>(mapped);
    // The first worker writes the header; the others check it (a zero page
    // reads as fresh: the counters' zero state is all zero bytes).
    auto& magic = *reinterpret_cast<std::atomic<std::uint64_t>*>(segment->base);
    auto& slot_count = *reinterpret_cast<std::atomic<std::uint64_t>*>(segment->base + 8);
    std::uint64_t expected = 0;
    if (magic.compare_exchange_strong(expected, kMagic)) {
      slot_count.store(slots);
    } else if (expected != kMagic || slot_count.load() != slots) {
      return nullptr;  // another App's segment: count locally
    }
    return segment;
  }
};

Metrics::Metrics(std::string path, const Router& router)
    : path_(std::move(path)), id_(next_id.fetch_add(1, std::memory_order_relaxed)) {
  patterns_.reserve(router.routes().size());
  for (const Route& route : router.routes()) patterns_.push_back(pattern_text(route.segments));
  slots_ = patterns_.size() + kSpecials;
  segment_ = Segment::open(slots_);
}

Metrics::~Metrics() = default;

Metrics::Shard& Metrics::shard() {
  // One shard per thread and run: the cache holds the last run's.
  thread_local std::uint64_t owner = 0;
  thread_local Shard* mine = nullptr;
  if (owner == id_) return *mine;
  std::lock_guard lock(shards_mutex_);
  auto shard = std::make_unique<Shard>();
  if (segment_ && segment_->used(segment_->worker).load() < Segment::kShardsPerWorker) {
    const std::size_t index = segment_->used(segment_->worker).load();
    shard->counters = segment_->shard(segment_->worker, index);  // zero bytes: counters at zero
    segment_->used(segment_->worker).store(index + 1);           // only this process hands these out
  } else {
    shard->own.reset(new std::byte[shard_bytes(slots_) + alignof(ShardCells)]);
    void* memory = shard->own.get();
    std::size_t space = shard_bytes(slots_) + alignof(ShardCells);
    shard->counters = place_shard(std::align(alignof(ShardCells), shard_bytes(slots_), memory, space), slots_);
  }
  shards_.push_back(std::move(shard));
  mine = shards_.back().get();
  owner = id_;
  return *mine;
}

void Metrics::started() noexcept {
  std::atomic<std::int64_t>& in_flight = shard().counters->in_flight;
  in_flight.store(in_flight.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void Metrics::finished(std::string_view method, std::size_t slot, std::uint16_t status,
                       std::chrono::steady_clock::duration elapsed) noexcept {
  ShardCells& mine = *shard().counters;
  mine.in_flight.store(mine.in_flight.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  Cells& cells = mine.cells()[std::min(slot, slots_ - 1)];

  auto& statuses = cells.requests[method_index(method)];
  StatusSlot* counted = &statuses.back();  // "other" when every slot holds another status
  for (std::size_t i = 0; i + 1 < statuses.size(); ++i) {
    const std::uint32_t code = statuses[i].code.load(std::memory_order_relaxed);
    if (code == status) {
      counted = &statuses[i];
      break;
    }
    if (code == 0) {
      statuses[i].code.store(status, std::memory_order_release);  // a scrape reads the code first
      counted = &statuses[i];
      break;
    }
  }
  add(counted->count);

  const auto us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  const std::size_t bucket = static_cast<std::size_t>(
      std::lower_bound(kBucketsUs.begin(), kBucketsUs.end(), us) - kBucketsUs.begin());
  add(cells.buckets[bucket]);
  add(cells.count);
  add(cells.sum_us, us);
}

std::shared_ptr<std::atomic<std::uint64_t>> Metrics::connection_count(const std::shared_ptr<Metrics>& self) {
  std::lock_guard lock(self->shards_mutex_);
  if (const auto& segment = self->segment_) {
    std::atomic<std::uint64_t>& mine = segment->connections(segment->worker);
    mine.store(0);  // a restarted worker's predecessor left its count behind
    return std::shared_ptr<std::atomic<std::uint64_t>>(self, &mine);
  }
  auto own = std::make_shared<std::atomic<std::uint64_t>>(0);
  self->open_connections_ = own;
  return own;
}

std::string Metrics::render() const {
  // Summed by label values: routes of one pattern (GET and POST /items) share theirs.
  std::map<std::tuple<std::string_view, std::string_view, std::uint32_t>, std::uint64_t> requests;
  struct Histogram {
    std::array<std::uint64_t, kBucketsUs.size() + 1> buckets{};
    std::uint64_t count = 0;
    std::uint64_t sum_us = 0;
  };
  std::map<std::string_view, Histogram> latency;
  std::int64_t in_flight = 0;
  std::uint64_t connections = 0;
  {
    std::lock_guard lock(shards_mutex_);
    // Every worker's shards in the shared segment, then this process's own.
    std::vector<const ShardCells*> counted;
    if (segment_) {
      for (std::size_t w = 0; w < segment_->workers; ++w) {
        const std::size_t used = std::min<std::size_t>(segment_->used(w).load(), Segment::kShardsPerWorker);
        for (std::size_t i = 0; i < used; ++i) counted.push_back(segment_->shard(w, i));
      }
    }
    for (const auto& shard : shards_) {
      if (shard->own) counted.push_back(shard->counters);
    }
    for (const ShardCells* shard : counted) {
      in_flight += shard->in_flight.load(std::memory_order_relaxed);
      for (std::size_t slot = 0; slot < slots_; ++slot) {
        const Cells& cells = shard->cells()[slot];
        const std::string_view route = slot < patterns_.size() ? std::string_view(patterns_[slot])
                                       : slot == patterns_.size()     ? "(unmatched)"
                                       : slot == patterns_.size() + 1 ? "(preflight)"
                                                                      : "(metrics)";
        for (std::size_t m = 0; m < kMethods.size(); ++m) {
          for (std::size_t i = 0; i < kStatusSlots; ++i) {
            const StatusSlot& counted = cells.requests[m][i];
            const std::uint32_t code = counted.code.load(std::memory_order_acquire);
            const std::uint64_t count = counted.count.load(std::memory_order_relaxed);
            if (count > 0) requests[{kMethods[m], route, code}] += count;
          }
        }
        const std::uint64_t count = cells.count.load(std::memory_order_relaxed);
        if (count == 0) continue;
        Histogram& histogram = latency[route];
        histogram.count += count;
        histogram.sum_us += cells.sum_us.load(std::memory_order_relaxed);
        for (std::size_t b = 0; b < histogram.buckets.size(); ++b) {
          histogram.buckets[b] += cells.buckets[b].load(std::memory_order_relaxed);
        }
      }
    }
    if (segment_) {
      for (std::size_t w = 0; w < segment_->workers; ++w) connections += segment_->connections(w).load();
    } else if (open_connections_) {
      connections = open_connections_->load(std::memory_order_relaxed);
    }
  }

  std::string text;
  text += "# HELP ombrel_requests_total Requests answered, by method, route pattern and status.\n";
  text += "# TYPE ombrel_requests_total counter\n";
  for (const auto& [key, count] : requests) {
    const auto& [method, route, code] = key;
    text += "ombrel_requests_total{method=\"";
    text += method;
    text += "\",route=\"" + label(route) + "\",status=\"";
    text += code == 0 ? std::string("other") : std::to_string(code);
    text += "\"} " + std::to_string(count) + "\n";
  }
  text += "# HELP ombrel_request_duration_seconds Time from a request's arrival to its response head.\n";
  text += "# TYPE ombrel_request_duration_seconds histogram\n";
  for (const auto& [route, histogram] : latency) {
    const std::string name = label(route);
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < histogram.buckets.size(); ++b) {
      cumulative += histogram.buckets[b];
      const std::string bound = b < kBucketsUs.size() ? seconds(kBucketsUs[b]) : std::string("+Inf");
      text += "ombrel_request_duration_seconds_bucket{route=\"" + name + "\",le=\"" + bound + "\"} " +
              std::to_string(cumulative) + "\n";
    }
    text += "ombrel_request_duration_seconds_sum{route=\"" + name + "\"} " + seconds(histogram.sum_us) + "\n";
    text += "ombrel_request_duration_seconds_count{route=\"" + name + "\"} " + std::to_string(histogram.count) + "\n";
  }
  text += "# HELP ombrel_requests_in_flight Requests received and not yet answered.\n";
  text += "# TYPE ombrel_requests_in_flight gauge\n";
  text += "ombrel_requests_in_flight " + std::to_string(in_flight) + "\n";
  text += "# HELP ombrel_spare_workers_in_use Spare workers running for handlers that block (this process).\n";
  text += "# TYPE ombrel_spare_workers_in_use gauge\n";
  text += "ombrel_spare_workers_in_use " + std::to_string(spare_workers_in_use()) + "\n";
  text += "# HELP ombrel_open_connections Connections open (every worker of the command line).\n";
  text += "# TYPE ombrel_open_connections gauge\n";
  text += "ombrel_open_connections " + std::to_string(connections) + "\n";
  return text;
}

}  // namespace ombrel
