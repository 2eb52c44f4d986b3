#include "core/server/metrics.hpp"

#include <algorithm>
#include <map>
#include <tuple>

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

}  // namespace

struct Metrics::Shard {
  explicit Shard(std::size_t slots) : cells(new Cells[slots]) {}
  std::unique_ptr<Cells[]> cells;
  std::atomic<std::int64_t> in_flight{0};
};

Metrics::Metrics(std::string path, const Router& router)
    : path_(std::move(path)), id_(next_id.fetch_add(1, std::memory_order_relaxed)) {
  patterns_.reserve(router.routes().size());
  for (const Route& route : router.routes()) patterns_.push_back(pattern_text(route.segments));
  slots_ = patterns_.size() + kSpecials;
}

Metrics::~Metrics() = default;

Metrics::Shard& Metrics::shard() {
  // One shard per thread and run: the cache holds the last run's.
  thread_local std::uint64_t owner = 0;
  thread_local Shard* mine = nullptr;
  if (owner == id_) return *mine;
  std::lock_guard lock(shards_mutex_);
  shards_.push_back(std::make_unique<Shard>(slots_));
  mine = shards_.back().get();
  owner = id_;
  return *mine;
}

void Metrics::started() noexcept {
  std::atomic<std::int64_t>& in_flight = shard().in_flight;
  in_flight.store(in_flight.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void Metrics::finished(std::string_view method, std::size_t slot, std::uint16_t status,
                       std::chrono::steady_clock::duration elapsed) noexcept {
  Shard& mine = shard();
  mine.in_flight.store(mine.in_flight.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  Cells& cells = mine.cells[std::min(slot, slots_ - 1)];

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

void Metrics::watch_connections(std::shared_ptr<const std::atomic<std::uint64_t>> open) {
  std::lock_guard lock(shards_mutex_);
  open_connections_ = std::move(open);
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
    for (const auto& shard : shards_) {
      in_flight += shard->in_flight.load(std::memory_order_relaxed);
      for (std::size_t slot = 0; slot < slots_; ++slot) {
        const Cells& cells = shard->cells[slot];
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
    if (open_connections_) connections = open_connections_->load(std::memory_order_relaxed);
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
  text += "# HELP ombrel_open_connections Connections open.\n";
  text += "# TYPE ombrel_open_connections gauge\n";
  text += "ombrel_open_connections " + std::to_string(connections) + "\n";
  return text;
}

}  // namespace ombrel
