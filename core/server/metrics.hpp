#pragma once
// Request metrics of one server run, in Prometheus text: requests by
// method, route pattern and status, a latency histogram per route pattern,
// requests in flight and connections open. Each thread counts into a shard
// of its own (a plain load and store per counter: no lock, no atomic
// read-modify-write); a scrape sums the shards. Under `ombrel run
// --workers N` the shards live in one shared memory segment, so a scrape of
// any worker sums every worker's (layout: metrics.cpp).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/router.hpp"

namespace ombrel {

class Metrics {
 public:
  /// Where the route of a request came from, beyond the table's own routes.
  enum class Special : std::size_t {
    /// No route matched (404, 405).
    unmatched,
    /// A CORS preflight the server answered.
    preflight,
    /// The metrics page itself.
    scrape,
  };
  static constexpr std::size_t kSpecials = 3;

  /// Labels are the patterns of `router`'s routes; the page is served at `path`.
  Metrics(std::string path, const Router& router);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  const std::string& path() const noexcept { return path_; }
  /// How many routes the labels were made for.
  std::size_t routes() const noexcept { return patterns_.size(); }

  /// The label slot of a route index, or of a special answer.
  std::size_t slot(std::size_t route) const noexcept { return route < patterns_.size() ? route : unmatched_slot(); }
  std::size_t slot(Special special) const noexcept { return patterns_.size() + static_cast<std::size_t>(special); }

  /// A request came in.
  void started() noexcept;
  /// Its response head is ready: counted by method, route slot and status.
  void finished(std::string_view method, std::size_t slot, std::uint16_t status,
                std::chrono::steady_clock::duration elapsed) noexcept;

  /// Where the server counts this process's open connections: in the
  /// segment the workers of one command line share when there is one (every
  /// worker's scrape sums them), else in memory of its own. Kept alive by
  /// the pointer, which holds `self`.
  static std::shared_ptr<std::atomic<std::uint64_t>> connection_count(const std::shared_ptr<Metrics>& self);

  /// The exposition text of every counter, summed over the threads.
  std::string render() const;

  /// The buckets' upper bounds, in microseconds.
  static constexpr std::array<std::uint64_t, 14> kBucketsUs{500,    1000,   2500,    5000,    10000,   25000,   50000,
                                                           100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};
  /// Standard methods, then "OTHER".
  static constexpr std::array<std::string_view, 8> kMethods{"GET",    "HEAD",    "POST",  "PUT",
                                                           "PATCH", "DELETE", "OPTIONS", "OTHER"};
  /// Distinct statuses counted per (route, method); later ones count as "other".
  static constexpr std::size_t kStatusSlots = 8;

  struct Shard;
  struct Segment;

 private:
  std::size_t unmatched_slot() const noexcept { return slot(Special::unmatched); }
  Shard& shard();

  std::string path_;
  std::vector<std::string> patterns_;  // per route index
  std::size_t slots_;                  // routes + specials
  std::uint64_t id_;                   // tells this run's shards from an earlier run's in a thread's cache
  mutable std::mutex shards_mutex_;    // taken when a thread first counts, and by scrapes
  std::vector<std::unique_ptr<Shard>> shards_;
  std::unique_ptr<Segment> segment_;  // shared with the other workers of `ombrel run --workers N`
  std::shared_ptr<const std::atomic<std::uint64_t>> open_connections_;  // without a segment; under shards_mutex_
};

}  // namespace ombrel
